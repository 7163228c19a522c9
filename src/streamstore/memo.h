#pragma once
// Decoded records kept by their file's identity. The agent reads every
// channel's input sample each second while the monitor rewrites it every
// few: a sample whose file is unchanged is not read or decoded again.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "contract/telemetry.h"
#include "fsatomic/read.h"

namespace quorvex::streamstore {

class Memo {
 public:
  // The record at path: the one kept when the opened file is the same
  // (device, inode, size, change and modification times) as last time,
  // without reading it; else decode() of its text, kept for next time. A
  // file that cannot be read is no record.
  template <class T, class Decode>
  std::optional<T> Get(const std::string& path, Decode decode) {
    std::optional<Identity> known;
    {
      std::lock_guard lk(mu_);
      auto& kept = std::get<Kept<T>>(kept_);
      if (auto it = kept.find(path); it != kept.end()) known = it->second.id;
    }
    Identity id{};
    auto text = fsatomic::ReadFileIf(path, fsatomic::kSmallFileLimit, [&](const struct stat& st) {
      id = identityOf(st);
      return !known || !(*known == id);
    });
    std::lock_guard lk(mu_);
    auto& kept = std::get<Kept<T>>(kept_);
    if (!text) {
      kept.erase(path);
      return std::nullopt;
    }
    seen_.insert(path);
    if (!*text) {  // unchanged
      if (auto it = kept.find(path); it != kept.end() && it->second.id == id) {
        return it->second.value;
      }
      return std::nullopt;  // forgotten meanwhile by a sweep: read next time
    }
    std::optional<T> v = decode(**text);
    kept[path] = {id, v};
    return v;
  }

  // Forgets the records of files not asked for since the last sweep (their
  // channels are gone).
  void Sweep();

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtimeNs, ctimeNs;
    bool operator==(const Identity&) const = default;
  };
  template <class T>
  struct Entry {
    Identity id;
    std::optional<T> value;
  };
  template <class T>
  using Kept = std::map<std::string, Entry<T>>;

  static Identity identityOf(const struct stat& st);

  std::mutex mu_;
  std::tuple<Kept<contract::Telemetry>, Kept<contract::TsAnalyze>, Kept<contract::OutputSample>>
      kept_;
  std::set<std::string> seen_;
};

}  // namespace quorvex::streamstore
