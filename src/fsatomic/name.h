#pragma once
// Slugs and pipeline ids arrive from the control plane (and a worker's slug
// from its command line) and become file names. A key that is not exactly one
// file-name component could reach outside the store's directory, so every
// store refuses it before touching the file system.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::fsatomic {

// Ok when name is one file-name component: not empty, not "." or "..", and
// without '/' or NUL. Otherwise `invalid <what> "<name>": not a single
// file-name component`.
base::Status CheckName(std::string_view what, std::string_view name);

// dir + "/" + name; name alone when dir is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace quorvex::fsatomic
