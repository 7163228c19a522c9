#include "fsatomic/dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "fsatomic/oserror.h"

namespace quorvex::fsatomic {

namespace {

base::Status mkdirAll(const std::string& dir, mode_t mode, bool exact) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Parents first; "a//b/" style names are handled by skipping empty steps.
  auto end = dir.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" or ""
  auto slash = dir.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(dir.substr(0, slash), mode, exact); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (exact && ::chmod(dir.c_str(), mode) != 0) return base::Fail(PathError("chmod", dir, errno));
    return {};
  }
  int err = errno;
  // Lost a race with another creator: fine as long as it made a directory.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Fail(PathError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
}

}  // namespace

base::Status MkdirAll(const std::string& dir, mode_t mode) { return mkdirAll(dir, mode, false); }

base::Status MkdirAllExact(const std::string& dir, mode_t mode) {
  return mkdirAll(dir, mode, true);
}

}  // namespace quorvex::fsatomic
