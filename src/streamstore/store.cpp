/*
 * Writes, loads and deletes small JSON records named by key plus suffix, and merges the three
 * kinds per stream. The public methods pick a type, suffix and parser and leave the work to shared
 * templates, which check the key before building a path. Collect goes the other way: it lists the
 * health files, derives each key from the file name and folds in the two samples. Reads go through
 * the memo when the Store has one.
 */
#include "streamstore/store.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "fsatomic/name.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::streamstore {

using contract::OutputSample;
using contract::Telemetry;
using contract::TsAnalyze;

namespace {

// Must run before a key is joined to dir: the name has to be a single component for the record to
// land in that directory.
base::Status checkKey(std::string_view key) {
  if (auto st = fsatomic::CheckName("pipeline id", key); !st) {
    return base::Failf("streamstore: {}", st.error());
  }
  return {};
}

std::string fileName(std::string_view key, std::string_view suffix) {
  std::string name(key);
  name.append(suffix);
  return name;
}

template <class T>
base::Status writeRecord(const std::string& dir, std::string_view key, std::string_view suffix,
                         const T& v) {
  if (auto st = checkKey(key); !st) return st;
  return fsatomic::WriteJSON(fsatomic::JoinPath(dir, fileName(key, suffix)), v);
}

// Reads and decodes dir/name; every failure is just "no record": a FIFO, a
// device or an oversized file sitting at the name included.
template <class T, class Parse>
std::optional<T> readRecord(const std::string& dir, const std::string& name, Parse parse,
                            Memo* memo) {
  const std::string path = fsatomic::JoinPath(dir, name);
  // Undecodable text becomes an empty record, which the memo keeps as well, so a bad file is not
  // parsed again until its identity changes.
  auto decode = [&](const std::string& text) -> std::optional<T> {
    auto v = parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  if (memo) return memo->Get<T>(path, decode);
  auto data = fsatomic::ReadFile(path, fsatomic::kSmallFileLimit);
  if (!data) return std::nullopt;
  return decode(*data);
}

template <class T, class Parse>
std::optional<T> loadRecord(const std::string& dir, std::string_view key, std::string_view suffix,
                            Parse parse, Memo* memo) {
  if (!checkKey(key)) return std::nullopt;
  return readRecord<T>(dir, fileName(key, suffix), parse, memo);
}

base::Status removeRecord(const std::string& dir, std::string_view key, std::string_view suffix) {
  if (auto st = checkKey(key); !st) return st;
  return fsatomic::RemoveFile(fsatomic::JoinPath(dir, fileName(key, suffix)));
}

// Names of the directory's entries that end in ".health.json" and are not
// directories; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> healthFiles(const std::string& dir) {
  // opendir refuses an empty path, so an empty dir is read as the current directory.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kHealthSuffix)) continue;
    // File systems may report DT_UNKNOWN instead; such entries stay listed and are left to the
    // read.
    if (e->d_type == DT_DIR) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

}  // namespace

// A measure is copied only when the sample has it, so a bitrate in t survives a sample without
// one. not_sampled is copied without a test.
void FoldTs(Telemetry& t, const TsAnalyze& s) {
  if (s.pat_present) t.input.pat_present = *s.pat_present;
  if (s.pmt_present) t.input.pmt_present = *s.pmt_present;
  if (s.audio_silence) t.input.audio_silence = *s.audio_silence;
  if (s.bitrate_kbps) t.input.bitrate_kbps = s.bitrate_kbps;
  if (s.cc_errors) t.input.cc_errors = s.cc_errors;
  t.input.not_sampled = s.not_sampled;
}

void FoldOutput(Telemetry& t, const OutputSample& s) {
  if (s.bitrate_kbps) t.output_bitrate_kbps = s.bitrate_kbps;
  if (s.av_drift_ms) t.av_drift_ms = s.av_drift_ms;
}

base::Status Store::WriteHealth(std::string_view key, const Telemetry& t) const {
  return writeRecord(dir_, key, kHealthSuffix, t);
}

base::Status Store::WriteTs(std::string_view key, const TsAnalyze& s) const {
  return writeRecord(dir_, key, kTsSuffix, s);
}

base::Status Store::WriteOutput(std::string_view key, const OutputSample& s) const {
  return writeRecord(dir_, key, kOutputSuffix, s);
}

// memo_ is null in a Store that was not memoized, and each load then reads the file.
std::optional<Telemetry> Store::LoadHealth(std::string_view key) const {
  return loadRecord<Telemetry>(dir_, key, kHealthSuffix, contract::ParseTelemetry, memo_.get());
}

std::optional<TsAnalyze> Store::LoadTs(std::string_view key) const {
  return loadRecord<TsAnalyze>(dir_, key, kTsSuffix, contract::ParseTsAnalyze, memo_.get());
}

std::optional<OutputSample> Store::LoadOutput(std::string_view key) const {
  return loadRecord<OutputSample>(dir_, key, kOutputSuffix, contract::ParseOutputSample,
                                  memo_.get());
}

base::Status Store::ClearHealth(std::string_view key) const {
  return removeRecord(dir_, key, kHealthSuffix);
}

base::Status Store::ClearTs(std::string_view key) const {
  return removeRecord(dir_, key, kTsSuffix);
}

base::Status Store::ClearOutput(std::string_view key) const {
  return removeRecord(dir_, key, kOutputSuffix);
}

std::optional<std::vector<Telemetry>> Store::Collect() const {
  auto names = healthFiles(dir_);
  if (!names) return std::nullopt;
  std::vector<Telemetry> out;
  for (const auto& name : *names) {
    // Held by value, so the folds below change this copy and not the record the memo keeps.
    auto t = readRecord<Telemetry>(dir_, name, contract::ParseTelemetry, memo_.get());
    if (!t) continue;
    // "cam1.health.json" has 16 characters and the suffix 12, so the key is the first 4, "cam1".
    // The samples are found by this key even if the record names another pipeline_id.
    std::string key = name.substr(0, name.size() - kHealthSuffix.size());
    if (t->pipeline_id.empty()) t->pipeline_id = key;
    if (auto s = readRecord<TsAnalyze>(dir_, fileName(key, kTsSuffix), contract::ParseTsAnalyze,
                                       memo_.get())) {
      FoldTs(*t, *s);
    }
    if (auto s = readRecord<OutputSample>(dir_, fileName(key, kOutputSuffix),
                                          contract::ParseOutputSample, memo_.get())) {
      FoldOutput(*t, *s);
    }
    out.push_back(std::move(*t));
  }
  // Must follow the loop, whose reads mark the files still in use; sweeping first would forget
  // records not read since the last sweep. A failed listing returns earlier and forgets nothing.
  if (memo_) memo_->Sweep();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quorvex::streamstore
