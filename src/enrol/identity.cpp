#include "enrol/identity.h"

#include "fsatomic/oserror.h"
#include "fsatomic/read.h"

namespace quorvex::enrol {

namespace {

// Far more than any identity; keeps a wrong path (a device, a huge file)
// from hanging or exhausting the process at start.
constexpr std::size_t kMaxIdentitySize = fsatomic::kSmallFileLimit;

}  // namespace

base::Result<LoadedIdentity> LoadIdentity(const std::string& path) {
  auto data = fsatomic::ReadFile(path, kMaxIdentitySize);
  if (!data) {
    if (fsatomic::IsNotExist(data.error())) return LoadedIdentity{};
    return base::Failf("enrol: read identity {}: {}", path, data.error());
  }
  auto id = base::json::DecodeRecord<Identity>(base::json::Parse(*data));
  if (!id) return base::Failf("enrol: parse identity {}: {}", path, id.error());
  LoadedIdentity out;
  out.identity = std::move(*id);
  if (!out.identity.Valid()) {
    return base::Failf("enrol: identity {} is missing node_id/secret", path);
  }
  out.present = true;
  return out;
}

std::string ToJSON(const Identity& id) { return base::json::EncodeRecord(id); }

}  // namespace quorvex::enrol
