/*
 * Gives tests a scratch directory and plain file helpers built on the standard streams and POSIX
 * calls. TempDir::Write, Place and WriteAtomically all put text down through WriteText, and
 * ReadFixture reads through ReadText. Setup steps that fail mostly add a test failure and let the
 * test go on.
 */
#include "support/tempdir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvex::testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvex-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs tmpl's own buffer, and path_ is taken
  // only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string p = *this / name;
  WriteText(p, content);
  return p;
}

void Place(const std::string& path, Entry kind, std::string_view text) {
  switch (kind) {
    case Entry::None:
      break;
    case Entry::Text:
      WriteText(path, text);
      break;
    case Entry::Dir:
      std::filesystem::create_directory(path);
      break;
    case Entry::Fifo:
      if (::mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path;
      break;
  }
}

// SIGALRM ends the process by default. A process has a single alarm, so guards must not nest: the
// inner one's end would cancel the outer's.
HangGuard::HangGuard() { ::alarm(60); }
HangGuard::~HangGuard() { ::alarm(0); }

void WriteText(const std::string& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void WriteAtomically(const std::string& path, std::string_view text) {
  // The temporary file sits beside path, so the rename stays within one directory and a reader
  // sees the old or the new text whole.
  WriteText(path + ".tmp", text);
  std::error_code ec;
  std::filesystem::rename(path + ".tmp", path, ec);
  if (ec) ADD_FAILURE() << "rename " << path << ": " << ec.message();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFixture(std::string_view rel) {
  const std::string path = std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/" + std::string(rel);
  if (!Exists(path)) ADD_FAILURE() << "missing fixture " << path;
  return ReadText(path);
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int CountOf(std::string_view text, std::string_view needle) {
  int n = 0;
  // Stepping by one finds overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace quorvex::testsupport
