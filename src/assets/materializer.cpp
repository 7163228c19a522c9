/*
 * Brings each listed asset into the cache by trying the cheapest proof first. For one path,
 * ensureOne takes that path's lock, compares the recorded stamp with a fresh stat, then hashes the
 * file on disk, and downloads only if both fail. Success by hash or download records a new stamp,
 * so the next call can end at the stat. The path lock is held through hashing and download, while
 * mu_ covers just the map accesses.
 */
#include "assets/materializer.h"

#include <sys/stat.h>

#include <cerrno>

#include "assets/name.h"
#include "assets/sha256.h"
#include "assets/tempfile.h"
#include "fsatomic/dir.h"
#include "fsatomic/name.h"
#include "fsatomic/oserror.h"

namespace quorvex::assets {

namespace {

// Nanoseconds count too: 100 s + 5 ns and 100 s + 9 ns differ, so a rewrite within the same second
// still shows.
bool sameInstant(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

base::Status Materializer::Ensure(const base::Context& ctx,
                                  const std::vector<contract::Asset>& assets) {
  if (assets.empty()) return {};
  if (!dirReady_.load(std::memory_order_acquire)) {
    if (auto ok = fsatomic::MkdirAll(CacheDir, 0755); !ok)
      return base::Failf("assets: mkdir cache: {}", ok.error());
    // Set only after success, so a failed mkdir is tried again by the next call.
    dirReady_.store(true, std::memory_order_release);
  }
  for (const auto& a : assets) {
    if (auto ok = ensureOne(ctx, a); !ok)
      return base::Failf("assets: fetch {}: {}", a.sha, ok.error());
  }
  return {};
}

base::Status Materializer::ensureOne(const base::Context& ctx, const contract::Asset& a) {
  auto name = fileName(a);
  if (!name) return base::Fail(name.error());
  std::string path = fsatomic::JoinPath(CacheDir, *name);

  // The map keeps its own reference to the lock, so the lock outlives the temporary pointer here.
  // A caller that waited finds the stamp its predecessor recorded and skips the download.
  auto held = pathLock(path)->Lock(ctx);
  if (!held) return base::Fail(held.error());

  if (stampValid(path)) return {};
  if (fileMatchesSHA(ctx, path, a.sha)) {
    recordStamp(path);
    return {};
  }
  if (auto ok = fetch(ctx, a, path); !ok) return ok;
  // Must follow the rename inside fetch: the stamp describes the file under its final path, and a
  // rename can change the inode's change time.
  recordStamp(path);
  return {};
}

std::shared_ptr<PathLock> Materializer::pathLock(const std::string& path) {
  std::lock_guard lk(mu_);
  auto& l = inflight_[path];
  if (!l) l = std::make_shared<PathLock>();
  return l;
}

bool Materializer::stampValid(const std::string& path) {
  stamp want;
  {
    std::lock_guard lk(mu_);
    auto it = verified_.find(path);
    if (it == verified_.end()) return false;
    want = it->second;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_size == want.size && sameInstant(st.st_mtim, want.mtime) &&
         sameInstant(st.st_ctim, want.ctime) && st.st_dev == want.dev && st.st_ino == want.ino;
}

void Materializer::recordStamp(const std::string& path) {
  struct stat st {};
  // Without a stamp the call still succeeds; the next one just hashes the file again.
  if (::stat(path.c_str(), &st) != 0) return;
  stamp s{.size = st.st_size,
          .mtime = st.st_mtim,
          .ctime = st.st_ctim,
          .dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino)};
  std::lock_guard lk(mu_);
  verified_[path] = s;
}

const http::Client& Materializer::client() const {
  if (Client) return *Client;
  static const std::shared_ptr<const http::Client> fallback = http::DefaultClient();
  return *fallback;
}

base::Status Materializer::fetch(const base::Context& ctx, const contract::Asset& a,
                                 const std::string& path) {
  auto req = http::NewRequest("GET", a.url);
  if (!req) return base::Fail(req.error());
  req->headers.Set("Authorization", "Bearer " + Secret);

  // The body goes to disk and into the digest as it arrives; only the
  // transport's small buffer is ever held in memory.
  TempFile tmp;
  Sha256 digest;
  auto create = [&]() -> base::Status {
    auto ok = tmp.Create(CacheDir);
    if (!ok && fsatomic::IsNotExist(ok.error())) {
      // The directory was removed behind our back since it was made.
      if (fsatomic::MkdirAll(CacheDir, 0755)) ok = tmp.Create(CacheDir);
    }
    return ok;
  };
  auto resp = client().Stream(
      ctx, *req, [&](const http::Response& head, std::string_view chunk) -> base::Status {
        // Keeps an error page out of the digest and off the disk; the status check after the
        // stream turns it into a failure.
        if (head.status != 200) return base::Fail(http::ErrStopBody());
        if (!tmp.created()) {
          if (auto ok = create(); !ok) return ok;
        }
        digest.Update(chunk);
        return tmp.Write(chunk);
      });
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Failf("status {}", resp->status);
  if (!tmp.created()) {  // an empty body
    if (auto ok = create(); !ok) return ok;
  }
  if (auto ok = tmp.Close(); !ok) return ok;
  std::string got = digest.HexDigest();
  // The comparison is exact, letter case included. Renaming only after it means a partial or wrong
  // download never appears under the final path.
  if (got != a.sha) return base::Failf("sha mismatch: want {} got {}", a.sha, got);
  return tmp.RenameTo(path);
}

}  // namespace quorvex::assets
