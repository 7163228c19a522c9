#pragma once
// Per-stream telemetry files in the health directory, keyed by pipeline id:
// "<id>.health.json" (the worker's Telemetry), "<id>.ts.json" (the input
// monitor's TsAnalyze) and "<id>.out.json" (the output monitor's
// OutputSample). Writers in other processes and readers in the agent meet
// only through atomic replacement; there is no lock. The files are rewritten
// every second and worthless after a reboot, so they are not flushed.
//
// A Store may be used by many threads at once. A memoized one (and its
// copies) keeps decoded records by file identity, for readers that poll.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contract/telemetry.h"
#include "streamstore/memo.h"

namespace quorvex::streamstore {

inline constexpr std::string_view kHealthSuffix = ".health.json";
inline constexpr std::string_view kTsSuffix = ".ts.json";
inline constexpr std::string_view kOutputSuffix = ".out.json";

class Store {
 public:
  // dir must exist; the roles create it before making the store.
  static Store New(std::string dir) { return Store(std::move(dir)); }
  // A copy whose loads and collections skip files unchanged since it last
  // read them (see Memo).
  Store Memoized() const {
    Store s = *this;
    s.memo_ = std::make_shared<Memo>();
    return s;
  }

  const std::string& dir() const { return dir_; }

  // Writes replace the key's file; writer errors come unchanged and leave the
  // previous file as it was. Loads give nullopt for a missing, unreadable or
  // undecodable file. Clears treat a missing file as success. A key that is
  // not a single file-name component is refused by writes and clears with
  // "streamstore: invalid pipeline id ..." and reads as missing.
  base::Status WriteHealth(std::string_view key, const contract::Telemetry& t) const;
  std::optional<contract::Telemetry> LoadHealth(std::string_view key) const;
  base::Status ClearHealth(std::string_view key) const;

  base::Status WriteTs(std::string_view key, const contract::TsAnalyze& s) const;
  std::optional<contract::TsAnalyze> LoadTs(std::string_view key) const;
  base::Status ClearTs(std::string_view key) const;

  base::Status WriteOutput(std::string_view key, const contract::OutputSample& s) const;
  std::optional<contract::OutputSample> LoadOutput(std::string_view key) const;
  base::Status ClearOutput(std::string_view key) const;

  // Every telemetry record of the directory in file-name order (byte-wise),
  // with the key's input and output samples folded in and an empty
  // pipeline_id replaced by the key. Undecodable records and directories are
  // skipped. nullopt when there is none or the directory cannot be listed.
  std::optional<std::vector<contract::Telemetry>> Collect() const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::shared_ptr<Memo> memo_;
};

// Overwrites what the sample measured; what it lacks leaves t unchanged.
void FoldTs(contract::Telemetry& t, const contract::TsAnalyze& s);
void FoldOutput(contract::Telemetry& t, const contract::OutputSample& s);

}  // namespace quorvex::streamstore
