#include "fsatomic/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fsatomic/oserror.h"

namespace quorvex::fsatomic {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The error of syncing the directory that holds path; ok when it worked.
base::Error syncDir(const std::string& path) {
  std::string dir = dirOf(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return PathError("sync", dir, err);
  return {};
}

base::Result<Replaced> replace(const std::string& path, std::string_view data, mode_t perm,
                               bool durable) {
  const std::string tmp = path + ".tmp";
  // A stale temporary left by a crash would keep its old mode through
  // O_TRUNC (a key file could stay world-readable): always start from a
  // fresh file. The unlink is paid only when one is there, since telemetry
  // takes this path every second.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, perm);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), kFlags, perm);
  }
  if (fd < 0) return base::Fail(PathError("open", tmp, errno));

  auto fail = [&](base::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };

  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", tmp, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (durable && ::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  // EINTR from close still released the descriptor; the data are written.
  if (rc != 0 && errno != EINTR) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(LinkError("rename", tmp, path, errno));
  // From here on the new file is in place: a failed directory sync is news
  // for the log, not a failed write.
  if (durable) return Replaced{syncDir(path)};
  return Replaced{};
}

}  // namespace

base::Status WriteJSON(const std::string& path, std::string_view json) {
  auto r = replace(path, json, 0644, false);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<Replaced> WriteJSONDurable(const std::string& path, std::string_view json) {
  return replace(path, json, 0644, true);
}

base::Result<Replaced> WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  return replace(path, data, perm, true);
}

base::Status RemoveStaleTemporary(const std::string& path) {
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(PathError("remove", tmp, errno));
  }
  return {};
}

}  // namespace quorvex::fsatomic
