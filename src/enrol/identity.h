#pragma once
// The enrolled node identity record and its file.
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quorvex::enrol {

struct Identity {
  std::string NodeID;       // "node_id"
  std::string Secret;       // "secret"
  std::string Fingerprint;  // "fingerprint"
  std::string EnrolledAt;   // "enrolled_at", RFC 3339 UTC, whole seconds, "Z"

  // Node id and secret both present; the other two are carried only.
  bool Valid() const { return !NodeID.empty() && !Secret.empty(); }
  bool operator==(const Identity&) const = default;
};

struct LoadedIdentity {
  Identity identity;
  bool present = false;  // false only when the file does not exist
};

// No file: not present, no error. A readable file holding a valid identity:
// present. Anything else fails ("enrol: read identity ...", "enrol: parse
// identity ...", "enrol: identity ... is missing node_id/secret").
base::Result<LoadedIdentity> LoadIdentity(const std::string& path);

base::Status ReadIdentity(const base::json::Value& v, Identity& out);
// The file's content: the four keys in order, compact, no trailing newline.
std::string ToJSON(const Identity& id);

}  // namespace quorvex::enrol
