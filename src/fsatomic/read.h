#pragma once
// Whole-file reads and removals with the error forms of the writers.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvex::fsatomic {

// Cap for the small records the node reads back from its own directories
// (telemetry, effective argv, identity): far beyond any real one.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// The whole content of the regular file at path, when it holds at most limit
// bytes. The file is opened non-blocking, so a FIFO or a device in its place
// fails at once instead of hanging the reader. Errors: "open <path>: ...",
// "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: file too large", "read <path>: ..."; IsNotExist tells a
// missing file.
base::Result<std::string> ReadFile(const std::string& path, std::size_t limit);

// As ReadFile, but once the file is open, wanted sees its status and may
// decline the read: the result is then empty. The status is the opened
// file's own, so a replacement racing the call cannot be mistaken for it.
base::Result<std::optional<std::string>> ReadFileIf(
    const std::string& path, std::size_t limit,
    const std::function<bool(const struct stat&)>& wanted);

// Removes path; a file that is already gone is success. Other failures:
// "remove <path>: ...".
base::Status RemoveFile(const std::string& path);

}  // namespace quorvex::fsatomic
