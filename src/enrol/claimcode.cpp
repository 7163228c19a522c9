/*
 * Makes the code that a node shows on its console and keeps it the same across restarts.
 * LoadOrCreateClaimCode returns what the cache file holds; otherwise it draws random bytes, maps
 * them to symbols and stores the result before handing it out. WriteClaimIssue puts a code its
 * caller supplies into the login banner and does not touch the cache, so the two can be called
 * independently.
 */
#include "enrol/claimcode.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fsatomic/dir.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string claimCodeFromBytes(std::span<const unsigned char, 8> b) {
  std::string sym;
  // The mask gives an index from 0 to 31, which always fits the 32 symbols. As 256 is a multiple
  // of 32, uniform bytes give uniform symbols: byte 42 gives 42 & 31 = 10, the symbol 'A'.
  for (unsigned char c : b) sym += kCrockford[c & 31];
  return "KALV-" + sym.substr(0, 4) + "-" + sym.substr(4, 4);
}

base::Result<std::string> GenerateClaimCode() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256] = "random source failed";
    // With an empty OpenSSL error queue the preset text stands.
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    return base::Failf("enrol: claim code entropy: {}", base::Error(buf));
  }
  return claimCodeFromBytes(std::span<const unsigned char, 8>(b, 8));
}

base::Result<std::string> LoadOrCreateClaimCode(const std::string& path) {
  auto data = fsatomic::ReadFile(path);
  if (data) {
    std::string_view t = trimSpace(*data);
    // A blank file falls through to a new code, as a missing one does; other read errors return
    // below, so an existing code is not replaced.
    if (!t.empty()) return std::string(t);
  } else if (!fsatomic::IsNotExist(data.error())) {
    return base::Failf("enrol: read claim code {}: {}", path, data.error());
  }
  auto code = GenerateClaimCode();
  if (!code) return code;
  if (auto st = fsatomic::WriteFile(path, *code + "\n", 0600); !st) {
    return base::Failf("enrol: persist claim code {}: {}", path, st.error());
  }
  return code;
}

std::string claimIssueText(const std::string& code, const std::string& baseURL) {
  return fmt::format(
      "Kalvern Quorvex Node \u2014 not yet enrolled\nCLAIM CODE: {}\nControl plane: {}\n\n", code,
      baseURL);
}

base::Status WriteClaimIssue(const std::string& code, const std::string& baseURL,
                             const std::string& path) {
  std::string text = claimIssueText(code, baseURL);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = fsatomic::MkdirAll(dir, 0755); !st) return st;
  }
  // Rewritten in place: the console reads it only at the next login prompt.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fsatomic::PathError("open", path, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(fsatomic::PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(fsatomic::PathError("close", path, errno));
  return {};
}

}  // namespace quorvex::enrol
