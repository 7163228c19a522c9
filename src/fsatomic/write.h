#pragma once
// Atomic replacement of files that other processes read: the new content is
// written under the target's name with ".tmp" appended, in the same
// directory, then renamed over the target. A reader sees the old file or the
// new one, never a mixture. On any failure the temporary file is removed and
// the target is left as it was.
//
// The temporary name is fixed, so two writes of the same path must not run
// at the same time; writes of different paths are independent.
#include <sys/types.h>

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::fsatomic {

// Replaces path with json, created with mode 0644 (before the umask). Not
// flushed: for files that are rewritten all the time and worthless after a
// reboot (stream telemetry). Errors are the system call's, unwrapped.
base::Status WriteJSON(const std::string& path, std::string_view json);

// What a durable write that did replace the file has to say. The data were
// synced before the rename; dirSync is the failure to sync the directory
// entry after it (ok when it worked). The new content is in place, so this is
// not a failed write, but a power cut could still bring the old file back:
// callers log it.
struct Replaced {
  base::Error dirSync;
};

// As WriteJSON, but the data reach stable storage before the rename and the
// directory entry after it, so a power cut leaves the old file or the new
// one, never an empty one. For state that must survive a reboot (desired
// state cache, effective argv).
base::Result<Replaced> WriteJSONDurable(const std::string& path, std::string_view json);

// Replaces path with data, created with perm (before the umask), flushed to
// stable storage before the rename and the directory synced after it.
// Errors ("open", "write", "sync", "close", "rename") come unwrapped.
base::Result<Replaced> WriteFile(const std::string& path, std::string_view data, mode_t perm);

// Removes the temporary a write of path left when its process died between
// the create and the rename. Only path's single writer may call it, before
// its first write: another process's write in flight would lose its file.
// Nothing there is not an error; other errors come unwrapped ("remove").
base::Status RemoveStaleTemporary(const std::string& path);

// Records with a ToJSON(const T&) -> std::string found by argument lookup.
template <class T>
concept JSONRecord = requires(const T& v) {
  { ToJSON(v) } -> std::convertible_to<std::string>;
};

template <JSONRecord T>
base::Status WriteJSON(const std::string& path, const T& v) {
  return WriteJSON(path, std::string_view(ToJSON(v)));
}

template <JSONRecord T>
base::Result<Replaced> WriteJSONDurable(const std::string& path, const T& v) {
  return WriteJSONDurable(path, std::string_view(ToJSON(v)));
}

}  // namespace quorvex::fsatomic
