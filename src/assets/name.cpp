#include "assets/name.h"

#include "base/json.h"
#include "fsatomic/name.h"

namespace quorvex::assets {

base::Result<std::string> fileName(const contract::Asset& a) {
  std::string name = a.sha;
  if (!a.ext.empty()) {
    name += '.';
    name += a.ext;
  }
  // "/" or NUL anywhere in sha or ext shows up in the joined name, as do
  // "", "." and ".." (for example sha "" with ext ".").
  if (auto ok = fsatomic::CheckName("asset file name", name); !ok) return base::Fail(ok.error());
  if (name.starts_with(kTempPrefix)) {
    std::string quoted;
    base::json::AppendQuoted(quoted, name);
    return base::Failf("invalid asset file name {}: reserved for downloads in progress", quoted);
  }
  return name;
}

}  // namespace quorvex::assets
