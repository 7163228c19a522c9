#pragma once
// A download's temporary file in the cache directory: created owner-only
// under a fresh ".dl-" name, and removed unless it was renamed into place.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::assets {

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates "<dir>/.dl-XXXXXX" with mode 0600. Errors: "open <dir>/.dl-*: ...".
  base::Status Create(const std::string& dir);
  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // Writes all of data. Errors: "write <path>: ...".
  base::Status Write(std::string_view data);
  // Errors: "close <path>: ...".
  base::Status Close();
  // Closes if still open, then renames onto target, after which there is
  // nothing left to remove. Errors: "rename <path> <target>: ...".
  base::Status RenameTo(const std::string& target);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace quorvex::assets
