#include "enrol/identity.h"

#include "fsatomic/oserror.h"
#include "fsatomic/read.h"

namespace quorvex::enrol {

namespace {

// Far more than any identity; keeps a wrong path (a device, a huge file)
// from hanging or exhausting the process at start.
constexpr std::size_t kMaxIdentitySize = fsatomic::kSmallFileLimit;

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
  auto data = fsatomic::ReadFile(path, kMaxIdentitySize);
  if (!data) {
    if (fsatomic::IsNotExist(data.error())) return LoadedIdentity{};
    return base::Failf("enrol: read identity {}: {}", path, data.error());
  }
  auto id = base::json::Decode(base::json::Parse(*data), ReadIdentity);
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
