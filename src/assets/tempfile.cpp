/*
 * Carries data from a fresh temporary file to its final name. Create sets the descriptor and the
 * path, Write fills the file, and RenameTo closes before renaming. Whichever of the two is still
 * set at destruction is closed or unlinked.
 */
#include "assets/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "assets/name.h"
#include "fsatomic/name.h"
#include "fsatomic/oserror.h"

namespace quorvex::assets {

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status TempFile::Create(const std::string& dir) {
  std::string pattern = fsatomic::JoinPath(dir, std::string(kTempPrefix) + "XXXXXX");
  std::vector<char> tmpl(pattern.begin(), pattern.end());
  tmpl.push_back('\0');
  // mkostemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Swaps the six X's for "*", so a failure in /c names /c/.dl-*.
    pattern.replace(pattern.size() - 6, 6, "*");
    return base::Fail(fsatomic::PathError("open", pattern, err));
  }
  fd_ = fd;
  path_.assign(tmpl.data());
  return {};
}

base::Status TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fsatomic::PathError("write", path_, errno));
    }
    // A write may be short: after 3 of 10 bytes, the loop sends the other 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status TempFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close a number already reused elsewhere.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR)
    return base::Fail(fsatomic::PathError("close", path_, errno));
  return {};
}

base::Status TempFile::RenameTo(const std::string& target) {
  if (auto c = Close(); !c) return c;
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return base::Fail(fsatomic::LinkError("rename", path_, target, errno));
  // Disarms the destructor's unlink; after a failed rename the path stays set and the file is
  // still removed.
  path_.clear();
  return {};
}

}  // namespace quorvex::assets
