#include "enrol/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace quorvex::enrol {

namespace {

// Far more than any identity; keeps a wrong path (a device, a huge file)
// from hanging or exhausting the process at start.
constexpr std::size_t kMaxIdentitySize = 1 << 20;

base::Error errnoError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return base::Error(fmt::format("{} {}: {}", op, path, reason));
}

// The file's content; nullopt when it does not exist.
base::Result<std::optional<std::string>> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(errnoError("open", path, errno));
  }
  std::string data;
  char buf[8192];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError("read", path, errno);
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxIdentitySize) {
      err = base::Error(fmt::format("read {}: larger than {} bytes", path, kMaxIdentitySize));
      break;
    }
  }
  ::close(fd);
  if (err) return base::Fail(err);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

base::Status ReadIdentity(const base::json::Value& v, Identity& out) {
  base::json::ObjectReader r(v, "Identity");
  r.String("node_id", out.NodeID);
  r.String("secret", out.Secret);
  r.String("fingerprint", out.Fingerprint);
  r.String("enrolled_at", out.EnrolledAt);
  return r.status();
}

base::Result<LoadedIdentity> LoadIdentity(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return base::Failf("enrol: read identity {}: {}", path, data.error());
  if (!*data) return LoadedIdentity{};
  auto id = base::json::Decode(base::json::Parse(**data), ReadIdentity);
  if (!id) return base::Failf("enrol: parse identity {}: {}", path, id.error());
  LoadedIdentity out;
  out.identity = std::move(*id);
  if (!out.identity.Valid()) {
    return base::Failf("enrol: identity {} is missing node_id/secret", path);
  }
  out.present = true;
  return out;
}

std::string ToJSON(const Identity& id) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("node_id").String(id.NodeID);
  w.Key("secret").String(id.Secret);
  w.Key("fingerprint").String(id.Fingerprint);
  w.Key("enrolled_at").String(id.EnrolledAt);
  w.EndObject();
  return w.Take();
}

}  // namespace quorvex::enrol
