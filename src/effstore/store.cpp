/*
 * Keeps up to two files per channel in one directory: the command line to run instead of the live
 * one, and an empty marker saying a restart is owed. Methods check the slug before building a path
 * from it, and nothing is cached, so each call sees the files as they are.
 */
#include "effstore/store.h"

#include <unistd.h>

#include "fsatomic/name.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::effstore {

namespace {

base::Status checkSlug(std::string_view slug) {
  if (auto st = fsatomic::CheckName("slug", slug); !st) {
    return base::Failf("effstore: {}", st.error());
  }
  return {};
}

std::string markerPath(const std::string& dir, std::string_view slug) {
  return fsatomic::JoinPath(dir, fmt::format("{}.restart", slug));
}

}  // namespace

std::string Store::path(std::string_view slug) const {
  return fsatomic::JoinPath(dir_, fmt::format("{}.eff.json", slug));
}

base::Result<fsatomic::Replaced> Store::Write(std::string_view slug, const Effective& e) const {
  if (auto st = checkSlug(slug); !st) return base::Fail(st.error());
  return fsatomic::WriteJSONDurable(path(slug), e);
}

base::Result<std::optional<Effective>> Store::Load(std::string_view slug) const {
  if (auto st = checkSlug(slug); !st) return base::Fail(st.error());
  auto data = fsatomic::ReadFile(path(slug), fsatomic::kSmallFileLimit);
  if (!data) {
    // A missing file is a normal answer, no override, while an unreadable or malformed one is an
    // error.
    if (fsatomic::IsNotExist(data.error())) return std::nullopt;
    return base::Failf("effstore: read {}: {}", slug, data.error());
  }
  auto e = ParseEffective(*data);
  if (!e) return base::Failf("effstore: parse {}: {}", slug, e.error());
  return std::optional<Effective>(std::move(*e));
}

// Leaves the restart marker alone; ClearRestartOwed removes that.
base::Status Store::Remove(std::string_view slug) const {
  if (auto st = checkSlug(slug); !st) return st;
  return fsatomic::RemoveFile(path(slug));
}

base::Status Store::MarkRestartOwed(std::string_view slug) const {
  if (auto st = checkSlug(slug); !st) return st;
  // Only the file's existence carries meaning, so marking twice still owes one restart.
  if (auto r = fsatomic::WriteFile(markerPath(dir_, slug), "", 0644); !r) {
    return base::Failf("effstore: mark restart {}: {}", slug, r.error());
  }
  return {};
}

base::Status Store::ClearRestartOwed(std::string_view slug) const {
  if (auto st = checkSlug(slug); !st) return st;
  return fsatomic::RemoveFile(markerPath(dir_, slug));
}

bool Store::RestartOwed(std::string_view slug) const {
  // A bool has no room for an error: a bad slug, like any failure of access(), reads as no restart
  // owed.
  if (!checkSlug(slug)) return false;
  return ::access(markerPath(dir_, slug).c_str(), F_OK) == 0;
}

}  // namespace quorvex::effstore
