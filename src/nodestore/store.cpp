/*
 * Keeps one desired-state document as a JSON file: a save replaces it under a lock shared by
 * copies of the store, and a load tells a missing file apart from an unreadable or malformed one.
 */
#include "nodestore/store.h"

#include <filesystem>

#include "fsatomic/dir.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::nodestore {

Store Store::New(std::string path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    // Ignored: a directory that cannot be made fails the first save instead.
    (void)fsatomic::MkdirAll(parent.string(), 0755);
  }
  return Store(std::move(path));
}

base::Result<fsatomic::Replaced> Store::Save(const contract::Desired& d) const {
  // Serialised before the lock is taken, so concurrent saves wait only for each other's file
  // writes.
  std::string json = contract::ToJSON(d);
  std::lock_guard lk(*saveMu_);
  return fsatomic::WriteJSONDurable(path_, json);
}

base::Result<std::optional<contract::Desired>> Store::Load() const {
  auto data = fsatomic::ReadFile(path_, contract::kDesiredMaxBytes);
  if (!data) {
    if (fsatomic::IsNotExist(data.error())) return std::nullopt;
    return base::Fail(data.error());
  }
  auto d = contract::ParseDesired(*data);
  if (!d) return base::Fail(d.error());
  return std::optional<contract::Desired>(std::move(*d));
}

}  // namespace quorvex::nodestore
