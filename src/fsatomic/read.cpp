/*
 * Reads a whole file through one descriptor: open it, check type and size with fstat, ask the
 * caller's predicate, then read up to the cap. ReadFile takes the same path with a predicate that
 * accepts everything.
 */
#include "fsatomic/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fsatomic/oserror.h"

namespace quorvex::fsatomic {

namespace {

struct Fd {
  int fd;
  // Runs after the return value is built, so this close cannot change the errno being reported.
  ~Fd() { ::close(fd); }
};

}  // namespace

base::Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  auto out = ReadFileIf(path, limit, [](const struct stat&) { return true; });
  if (!out) return base::Fail(out.error());
  // The predicate accepted the file, so the optional holds a value here.
  return std::move(**out);
}

base::Result<std::optional<std::string>> ReadFileIf(
    const std::string& path, std::size_t limit,
    const std::function<bool(const struct stat&)>& wanted) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Fail(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Failf("read {}: not a regular file", path);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return base::Fail(PathError("read", path, EFBIG));
  }
  if (!wanted(st)) return std::optional<std::string>{};
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // out is never longer than limit at the top of the loop, so want is at least 1 and a zero from
  // read means end of file. With limit 10 and 10 bytes held, want is 1.
  for (;;) {
    // One byte past the cap tells a file that grew while it was read.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(f.fd, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return base::Fail(PathError("read", path, EFBIG));
  }
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(PathError("remove", path, errno));
  }
  return {};
}

}  // namespace quorvex::fsatomic
