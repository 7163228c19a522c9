#pragma once
// Errors of file-system calls in the form "<op> <path>: <reason>", carrying
// the errno value so callers can tell a missing file from a real failure.
#include <string_view>

#include "base/error.h"

namespace quorvex::fsatomic {

// Typed detail of an error that came from a system call.
struct Errno {
  int code = 0;
};

// "open /x/y: no such file or directory".
base::Error PathError(std::string_view op, std::string_view path, int code);
// "rename /x/a.tmp /x/a: permission denied".
base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code);

// The errno an error carries, or 0.
int ErrnoOf(const base::Error& err);
// True when the error says that the file (or a directory on its path) is missing.
bool IsNotExist(const base::Error& err);

}  // namespace quorvex::fsatomic
