#pragma once
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quorvex::fsatomic {

// Creates dir and any missing parents with mode (before the umask); an
// existing directory is success. Errors: "mkdir <path>: ...".
base::Status MkdirAll(const std::string& dir, mode_t mode);
// The same, but every directory it creates gets exactly mode, whatever the
// umask; existing ones keep theirs.
base::Status MkdirAllExact(const std::string& dir, mode_t mode);

}  // namespace quorvex::fsatomic
