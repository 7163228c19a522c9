#pragma once
// Files for tests: a fresh directory removed with everything in it, what can
// sit at a path a store reads, whole-file reads and writes, and counting
// what a file or log holds.
#include <string>
#include <string_view>

namespace quorvex::testsupport {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes content to name inside the directory; returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// What can sit at a path a store reads.
enum class Entry { None, Text, Dir, Fifo };
void Place(const std::string& path, Entry kind, std::string_view text = {});

// Ends the test process if a read that must return at once blocks instead (a
// FIFO opened for reading waits for a writer forever), so the fault shows as
// a failure rather than a stalled suite.
class HangGuard {
 public:
  HangGuard();
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

// Replaces the file's content, making missing parent directories; failures
// show in what the test reads back.
void WriteText(const std::string& path, std::string_view text);
// Writes "<path>.tmp" and renames it over path, as the node's own writers do.
void WriteAtomically(const std::string& path, std::string_view text);
// The whole file; "" when it cannot be read.
std::string ReadText(const std::string& path);
// The file tests/fixtures/<rel> of the source tree; a missing one fails the
// test.
std::string ReadFixture(std::string_view rel);
// Permission bits of path, or -1 when it does not exist.
int Mode(const std::string& path);
// Whether anything (a dangling link too) sits at path.
bool Exists(const std::string& path);
// How many times needle occurs in text, overlapping ones included.
int CountOf(std::string_view text, std::string_view needle);

}  // namespace quorvex::testsupport
