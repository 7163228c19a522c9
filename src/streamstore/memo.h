#pragma once
// Decoded records kept by their file's identity. The agent reads every
// channel's records each second while workers rewrite them each second and
// monitors every few: a record whose file is unchanged is not read or
// decoded again.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "contract/telemetry.h"

namespace quorvex::streamstore {

class Memo {
 public:
  // The record at path: the one kept when the file is the same (device,
  // inode, size, change and modification times), else load()'s, kept for
  // next time. A file that cannot be looked at is no record.
  template <class T, class Load>
  std::optional<T> Get(const std::string& path, Load load) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      std::lock_guard lk(mu_);
      std::get<Kept<T>>(kept_).erase(path);
      return std::nullopt;
    }
    const Identity id = identityOf(st);
    {
      std::lock_guard lk(mu_);
      seen_.insert(path);
      auto& kept = std::get<Kept<T>>(kept_);
      if (auto it = kept.find(path); it != kept.end() && it->second.id == id) {
        return it->second.value;
      }
    }
    // Replaced after the stat: the next call sees a new identity and reads again.
    std::optional<T> v = load();
    std::lock_guard lk(mu_);
    std::get<Kept<T>>(kept_)[path] = {id, v};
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
