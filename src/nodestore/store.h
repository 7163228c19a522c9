#pragma once
// The desired-state cache: one file holding the last document the agent
// accepted from the control plane, so the agent can start without the
// control plane and every worker and preview can read the channel list.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "contract/desired.h"
#include "fsatomic/write.h"

namespace quorvex::nodestore {

class Store {
 public:
  // Creates the parent directory of path (0755, with missing ancestors); a
  // failure there is ignored and shows later as a save error.
  static Store New(std::string path);

  const std::string& path() const { return path_; }

  // Replaces the cache with d, durably. One save runs at a time per store
  // (copies share the lock): the saves share one temporary name. On failure
  // the previous cache file stays as it was. On success the file is in
  // place; a failed sync of the directory after the rename comes back in
  // dirSync for the caller's log.
  base::Result<fsatomic::Replaced> Save(const contract::Desired& d) const;

  // Removes the temporary a save cut short by a crash left beside the cache
  // (up to a whole document). For the cache's one writer, at its start.
  base::Status RemoveStaleTemporary() const { return fsatomic::RemoveStaleTemporary(path_); }

  // The cached document; nullopt (no error) when there is no cache file.
  // A read or parse failure is an error; an empty file is a parse error.
  base::Result<std::optional<contract::Desired>> Load() const;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::shared_ptr<std::mutex> saveMu_ = std::make_shared<std::mutex>();
};

}  // namespace quorvex::nodestore
