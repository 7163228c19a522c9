#pragma once
// Effective-argv files: "<slug>.eff.json" in one directory, written and
// removed by the agent, read by a channel's worker at its start. A channel
// without a file runs live. The store has no mutable state.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "effstore/effective.h"
#include "fsatomic/write.h"

namespace quorvex::effstore {

class Store {
 public:
  // dir must exist; the roles create it before making the store.
  static Store New(std::string dir) { return Store(std::move(dir)); }

  const std::string& dir() const { return dir_; }

  // Replaces the slug's file durably; writer errors come unchanged. On
  // success the file is in place; a failed sync of the directory after the
  // rename comes back in dirSync for the caller's log.
  base::Result<fsatomic::Replaced> Write(std::string_view slug, const Effective& e) const;
  // The slug's record; nullopt (no error) when there is no file. Errors:
  // "effstore: read <slug>: ..." and "effstore: parse <slug>: ...".
  base::Result<std::optional<Effective>> Load(std::string_view slug) const;
  // Removes the slug's file; a missing file is success.
  base::Status Remove(std::string_view slug) const;

  // A restart of the slug's unit owed since its record changed: marked
  // (durably) before the change and cleared once the unit has restarted, so
  // that an agent killed in between still restarts the unit onto the record
  // at its next start. Marker: dir/<slug>.restart.
  base::Status MarkRestartOwed(std::string_view slug) const;
  base::Status ClearRestartOwed(std::string_view slug) const;
  bool RestartOwed(std::string_view slug) const;

  // dir/<slug>.eff.json. The slug must have passed the name check.
  std::string path(std::string_view slug) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace quorvex::effstore
