#pragma once
// Makes the media files that a pipeline lists present in a flat,
// content-addressed cache before its channel starts: a file is proved by its
// SHA-256 digest once per process, then by its file status alone (one stat
// per asset and call), and downloaded only when missing or wrong.
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/pathlock.h"
#include "base/context.h"
#include "base/error.h"
#include "contract/desired.h"
#include "http/client.h"

namespace quorvex::assets {

class Materializer {
 public:
  // Set before the first Ensure and left alone afterwards.
  std::string CacheDir;                        // created with its parents (0755) on first use
  std::string Secret;                          // bearer credential of every download; never logged
  std::shared_ptr<const http::Client> Client;  // null: http::DefaultClient()

  Materializer() = default;
  Materializer(std::string cacheDir, std::string secret,
               std::shared_ptr<const http::Client> client = nullptr)
      : CacheDir(std::move(cacheDir)), Secret(std::move(secret)), Client(std::move(client)) {}
  Materializer(const Materializer&) = delete;
  Materializer& operator=(const Materializer&) = delete;

  // Success when every asset is present and proved; otherwise the first
  // failure, as "assets: mkdir cache: <cause>" or "assets: fetch <sha>:
  // <cause>" (assets after it are not looked at). An empty list touches
  // nothing. Safe to call from many threads: one path is worked on by one
  // caller at a time, different paths in parallel.
  base::Status Ensure(const base::Context& ctx, const std::vector<contract::Asset>& assets);

 private:
  // What the file system reported right after a file was proved. Besides
  // size and modification time, the change time and the inode catch a file
  // replaced or rewritten with its old size and modification time restored
  // (cp -p, rsync -t, touch -r); all come from the same stat.
  struct stamp {
    std::int64_t size = 0;
    timespec mtime{};
    timespec ctime{};
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };

  base::Status ensureOne(const base::Context& ctx, const contract::Asset& a);
  std::shared_ptr<PathLock> pathLock(const std::string& path);
  bool stampValid(const std::string& path);
  void recordStamp(const std::string& path);
  base::Status fetch(const base::Context& ctx, const contract::Asset& a, const std::string& path);
  const http::Client& client() const;

  std::mutex mu_;  // guards the two maps; never held during I/O
  std::unordered_map<std::string, stamp> verified_;
  std::unordered_map<std::string, std::shared_ptr<PathLock>> inflight_;
  // The cache directory was there when last looked at; saves a stat per call.
  std::atomic<bool> dirReady_{false};
};

}  // namespace quorvex::assets
