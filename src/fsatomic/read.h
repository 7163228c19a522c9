#pragma once
// Whole-file reads and removals with the error forms of the writers.
#include <string>

#include "base/error.h"

namespace quorvex::fsatomic {

// The whole content of path. Errors: "open <path>: ..." or "read <path>: ...";
// IsNotExist tells a missing file.
base::Result<std::string> ReadFile(const std::string& path);

// Removes path; a file that is already gone is success. Other failures:
// "remove <path>: ...".
base::Status RemoveFile(const std::string& path);

}  // namespace quorvex::fsatomic
