#pragma once
// The cache's file name of an asset, and the names it refuses.
#include <string>
#include <string_view>

#include "base/error.h"
#include "contract/desired.h"

namespace quorvex::assets {

// Downloads in progress live in the cache under names with this prefix.
inline constexpr std::string_view kTempPrefix = ".dl-";

// The sha, followed by "." and the ext when the ext is not empty. Refused
// (`invalid asset file name "<name>": <reason>`), before anything is read or
// written, when the name is not exactly one file-name component inside the
// cache ("/" or NUL in sha or ext; a name that is empty, "." or "..") or when
// it begins with the prefix of temporary files, whose content is unproved.
base::Result<std::string> fileName(const contract::Asset& a);

}  // namespace quorvex::assets
