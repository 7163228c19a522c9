#pragma once
// The enrolled node identity record and its file.
#include <string>

#include "base/error.h"
#include "base/record.h"

namespace quorvex::enrol {

struct Identity {
  std::string NodeID;
  std::string Secret;
  std::string Fingerprint;
  std::string EnrolledAt;  // RFC 3339 UTC, whole seconds, "Z"

  // Node id and secret both present; the other two are carried only.
  bool Valid() const { return !NodeID.empty() && !Secret.empty(); }
  bool operator==(const Identity&) const = default;
};

// The file's keys, in order.
void fields(auto& v, base::json::RecordOf<Identity> auto& id) {
  v("Identity", "node_id", id.NodeID, "secret", id.Secret, "fingerprint", id.Fingerprint,
    "enrolled_at", id.EnrolledAt);
}

struct LoadedIdentity {
  Identity identity;
  bool present = false;  // false only when the file does not exist
};

// No file: not present, no error. A readable file holding a valid identity:
// present. Anything else fails ("enrol: read identity ...", "enrol: parse
// identity ...", "enrol: identity ... is missing node_id/secret").
base::Result<LoadedIdentity> LoadIdentity(const std::string& path);

// The file's content: the four keys in order, compact, no trailing newline.
std::string ToJSON(const Identity& id);

}  // namespace quorvex::enrol
