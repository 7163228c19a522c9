/*
 * Runs one ffmpeg HLS preview per slug and serves its files over HTTP. route passes requests to
 * handleStart, Stop or serve. Start checks the channel in the desired state, reserves a table
 * entry, prepares the directory, spawns ffmpeg and leaves a thread waiting for it. Stop takes the
 * entry out, cancels its context and deletes its directory; ReapExpired and Close end sessions
 * through it. startMu_ is taken before mu_ or waitersMu_, and Stop takes only mu_, so Start and
 * Close can call it while holding startMu_.
 */
#include "preview/preview.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/saturate.h"
#include "fsatomic/dir.h"
#include "netif/udpurl.h"
#include "process/subprocess.h"

namespace quorvex::preview {

namespace fs = std::filesystem;

const base::Error& ErrPreviewLimit() {
  static const base::Error e(
      "preview: concurrent preview limit reached \xe2\x80\x94 close another preview first");
  return e;
}

const base::Error& ErrUnicastInput() {
  static const base::Error e(
      "a unicast UDP input's port serves the channel alone; only multicast inputs can be "
      "previewed beside their channel");
  return e;
}

std::string contentType(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  return "application/octet-stream";
}

namespace {
// A slug names one directory below Dir: one path element, never "." or "..".
bool safeSlug(std::string_view slug) {
  // The view is given its length of 2 so that the NUL byte is searched for as well as the slash.
  return !slug.empty() && slug != "." && slug != ".." &&
         slug.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

Server::Server(std::shared_ptr<const DesiredLoader> loader, Options opts, base::Logger logger)
    : loader_(std::move(loader)), opts_(std::move(opts)), logger_(std::move(logger)) {}

std::unique_ptr<Server> Server::New(std::shared_ptr<const DesiredLoader> loader, Options opts,
                                    base::Logger logger) {
  return std::unique_ptr<Server>(new Server(std::move(loader), std::move(opts), std::move(logger)));
}

Server::~Server() { Close(); }

void Server::RegisterRoutes(http::Router& router) {
  router.Handle(
      "/preview/", [this](http::ServerRequest& r) { return route(r); },
      http::RouteOptions{0, true});
}

base::Clock::time_point Server::now() const { return opts_.Now ? opts_.Now() : base::Clock::now(); }

std::string Server::sessionDir(const std::string& slug) const {
  return (fs::path(opts_.Dir) / slug).string();
}

Tunables Server::current() const {
  Tunables e = opts_.Base;
  if (!opts_.Runtime) return e;
  Tunables t = opts_.Runtime();
  if (t.TTLSeconds > 0) e.TTLSeconds = t.TTLSeconds;
  // Taken even when 0, since 0 means no limit rather than unset; Enabled is likewise taken as it
  // is.
  e.MaxConcurrent = t.MaxConcurrent;
  if (!t.VideoSize.empty()) e.VideoSize = t.VideoSize;
  if (!t.VideoBitrate.empty()) e.VideoBitrate = t.VideoBitrate;
  if (t.SegmentSeconds > 0) e.SegmentSeconds = t.SegmentSeconds;
  e.Enabled = t.Enabled;
  return e;
}

http::ServerResponse Server::route(http::ServerRequest& req) {
  if (!current().Enabled) return http::TextError(503, "preview disabled on this node");
  std::string_view rest = req.path;
  if (rest.starts_with("/preview/")) rest.remove_prefix(9);
  size_t slash = rest.find('/');
  // "/preview/news" has no further slash, so it starts or stops the slug news;
  // "/preview/news/index.m3u8" fetches index.m3u8 from that session.
  std::string slug(rest.substr(0, slash));
  if (slug.empty()) return http::TextError(400, "missing slug");
  if (slash == std::string_view::npos) {
    if (req.method == "POST") return handleStart(slug);
    if (req.method == "DELETE") {
      Stop(slug);
      http::ServerResponse r;
      r.status = 204;
      return r;
    }
    return http::TextError(405, "method not allowed");
  }
  if (req.method != "GET") return http::TextError(405, "method not allowed");
  return serve(slug, std::string(rest.substr(slash + 1)));
}

http::ServerResponse Server::handleStart(const std::string& slug) {
  auto st = Start(slug);
  if (st) {
    http::ServerResponse r;
    r.status = 202;
    return r;
  }
  // The unicast refusal arrives wrapped in a message with the slug and port, so it is matched by
  // its cause. Other failures, spawn errors included, answer 400.
  const int status = st.error().Is(ErrPreviewLimit())   ? 429
                     : st.error().Is(ErrUnicastInput()) ? 409
                                                        : 400;
  return http::TextError(status, st.error().message());
}

http::ServerResponse Server::serve(const std::string& slug, const std::string& file) const {
  if (!safeSlug(slug)) return http::NotFound();
  // Lexically first (no step may climb out), then the kernel resolves every
  // link below the session directory and refuses what leaves it.
  fs::path rel = fs::path(file).lexically_normal();
  // "a/../index.m3u8" has become "index.m3u8" and passes; "a/../../x" has become "../x" and is
  // refused.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return http::NotFound();
  http::ServerResponse r =
      http::ServeFileBeneath(sessionDir(slug), rel.string(), contentType(file));
  r.file->errorsAreNotFound = true;
  // The playlist is rewritten as the window slides, so a cached copy would soon name deleted
  // segments.
  r.headers.Set("Cache-Control", "no-store, private");
  return r;
}

base::Result<Server::Input> Server::lookupInput(const std::string& slug) const {
  auto d = loader_ ? loader_->Load() : base::Result<std::optional<contract::Desired>>();
  // A missing loader, a failed load and an absent document all give this error; the load's own
  // cause is not passed on.
  if (!d || !d->has_value()) return base::Failf("no desired state for node {}", opts_.NodeID);
  if ((*d)->pipelines) {
    for (const auto& p : *(*d)->pipelines) {
      if (p.slug != slug) continue;
      return Input{p.input.kind, p.input.url, p.input.multicast_iface, p.input.passphrase};
    }
  }
  return base::Failf("channel {} not on this node", slug);
}

base::Status Server::Start(const std::string& slug) {
  // Held to the end, so starts and Close take turns. mu_ is held only for short table accesses,
  // which lets Active, Stop and ReapExpired proceed during a spawn.
  std::lock_guard starting(startMu_);
  Tunables eff = current();
  auto in = lookupInput(slug);
  if (!in) return base::Fail(in.error());
  // The slug names a directory that is deleted: never anything but one
  // element below Dir.
  if (!safeSlug(slug)) return base::Failf("preview: unsafe channel slug {:?}", slug);
  if (trim(in->url).empty()) return base::Failf("channel {} has no source URL to preview", slug);
  // Only a udp_ts input whose URL parses as non-multicast is refused; a URL that does not parse
  // goes on to ffmpeg.
  if (auto u = netif::ParseUdpURL(in->url); in->kind == "udp_ts" && u && !u->multicast) {
    return base::Fail(
        base::Error::Wrap(fmt::format("preview: channel {} reads unicast UDP port {}: {}", slug,
                                      u->port, ErrUnicastInput().message()),
                          ErrUnicastInput()));
  }

  Stop(slug);  // a new start replaces the old preview and never counts against the limit
  {
    std::lock_guard lk(mu_);
    if (eff.MaxConcurrent > 0 && active_.size() >= static_cast<size_t>(eff.MaxConcurrent)) {
      return base::Fail(ErrPreviewLimit());
    }
    // Holds the slot while ffmpeg is being spawned, so the session counts against the limit. Its
    // cancel does nothing and its empty dir tells Stop there is no directory to delete.
    active_[slug] = session{[] {}, "", now() + std::chrono::seconds(60)};
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    active_.erase(slug);
  };

  const std::string dir = sessionDir(slug);
  std::error_code ec;
  // Removes what an earlier session left, which serve could otherwise hand out before ffmpeg
  // writes new files.
  fs::remove_all(dir, ec);
  if (auto made = fsatomic::MkdirAllExact(dir, 0755); !made) {
    forget();
    return base::Failf("preview mkdir: {}", made.error());
  }

  // A century at most, so the deadlines below cannot overflow.
  const std::int64_t ttl = base::Clamp(eff.TTLSeconds, 0, base::kMaxSeconds);
  // ffmpeg is told to end after ttl seconds of output; the context is the backstop 5 s later, so a
  // ttl of 300 gives a 305 s timeout. It derives from life_, so Close can end it too.
  auto [ctx, cancel] =
      base::WithTimeout(life_.first, std::chrono::seconds(ttl) + std::chrono::seconds(5));
  ArgOptions ao{opts_.FfmpegBin, eff.VideoSize, eff.VideoBitrate, eff.SegmentSeconds,
                opts_.LocalAddr, dir,           opts_.IPv4For};
  process::SpawnOptions so;
  so.argv = BuildFfmpegArgs(in->kind, in->url, in->iface, in->passphrase, ttl, ao);
  so.discardStdout = true;
  so.discardStderr = true;
  auto proc = process::Subprocess::Start(ctx, std::move(so));
  if (!proc) {
    cancel();
    forget();
    fs::remove_all(dir, ec);
    logger_.About(slug, "").Errorf("preview {}: spawn failed: {}", slug, proc.error());
    return base::Failf("preview spawn: {}", proc.error());
  }
  {
    std::lock_guard lk(mu_);
    // Replaces the placeholder with the cancel that ends ffmpeg and the directory to delete; the
    // time to live counts from here, after the spawn.
    active_[slug] = session{cancel, dir, now() + std::chrono::seconds(ttl)};
  }
  std::lock_guard wl(waitersMu_);
  // Tasks whose process has ended are joined here, so they do not pile up.
  waiters_.remove_if([](Waiter& w) { return w.done->load(); });
  Waiter& w = waiters_.emplace_back();
  // The thread owns the process and uses no Server member. Cancelling after Wait releases the
  // context when ffmpeg ends by itself. The table entry stays until Stop, so the last segments can
  // still be fetched and the slot still counts.
  w.thread = std::jthread([p = std::move(*proc), cancel, done = w.done]() mutable {
    p->Wait();
    cancel();
    p.reset();
    done->store(true);
  });
  return {};
}

void Server::Stop(const std::string& slug) {
  std::optional<session> s;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(slug);
    if (it == active_.end()) return;
    // Taken out under the lock but cancelled and deleted outside it, so a slow directory removal
    // blocks no other user of the table. Of two stops for one slug, only one finds the entry.
    s = std::move(it->second);
    active_.erase(it);
  }
  s->cancel();
  if (!s->dir.empty()) {
    std::error_code ec;
    fs::remove_all(s->dir, ec);
  }
}

void Server::ReapExpired() {
  auto t = now();
  // Collected first, because Stop locks mu_ itself and erases from the map being walked here.
  std::vector<std::string> due;
  {
    std::lock_guard lk(mu_);
    for (const auto& [slug, s] : active_) {
      if (s.expiresAt < t) due.push_back(slug);
    }
  }
  for (const auto& slug : due) Stop(slug);
}

// A second call, such as the destructor's after an explicit Close, finds no session to stop and no
// thread to join.
void Server::Close() {
  std::lock_guard starting(startMu_);  // a start in progress lands first
  std::vector<std::string> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [slug, s] : active_) all.push_back(slug);
  }
  for (const auto& slug : all) Stop(slug);
  life_.second();  // a start still spawning is killed as it lands
  std::list<Waiter> ws;
  {
    std::lock_guard wl(waitersMu_);
    // Moved out so that the joins run without waitersMu_ held.
    ws = std::move(waiters_);
  }
  ws.clear();  // joins
}

std::size_t Server::Active() {
  std::lock_guard lk(mu_);
  return active_.size();
}

}  // namespace quorvex::preview
