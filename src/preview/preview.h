#pragma once
// On-demand HLS previews: one ffmpeg per channel slug writing a sliding HLS
// window into a directory of its own, started, fetched and stopped through
// the node's endpoint under "/preview/", and ended at its time to live.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "contract/desired.h"
#include "http/router.h"
#include "nodestore/store.h"
#include "preview/args.h"

namespace quorvex::preview {

// Start's answer when the session limit is reached; test by identity.
const base::Error& ErrPreviewLimit();
// The cause of Start's answer for a unicast UDP input: its port serves one
// socket, the channel's own, so a preview could only fail or steal it.
const base::Error& ErrUnicastInput();

// The preview settings that may change while the agent runs.
struct Tunables {
  bool Enabled = false;
  std::int64_t TTLSeconds = 0;
  std::int64_t MaxConcurrent = 0;  // 0 or less: no limit
  std::string VideoSize;
  std::string VideoBitrate;
  std::int64_t SegmentSeconds = 0;
};

struct Options {
  std::string NodeID;
  std::string FfmpegBin;
  std::string Dir;
  std::string LocalAddr;
  // The settings in force when Runtime is absent; with it, the fallback for
  // an unset TTL, video size, bitrate or segment length.
  Tunables Base{.Enabled = true,
                .TTLSeconds = 0,
                .MaxConcurrent = 0,
                .VideoSize = "",
                .VideoBitrate = "",
                .SegmentSeconds = 0};
  // The current run-time settings, read at every request.
  std::function<Tunables()> Runtime;
  // The multicast interface's address lookup (the host's interface list).
  IPv4Lookup IPv4For;
  // The clock of expiry; steady time unless a test drives it.
  std::function<base::Clock::time_point()> Now;
};

// Where the channel list comes from: the desired-state cache in the agent.
class DesiredLoader {
 public:
  virtual ~DesiredLoader() = default;
  // nullopt (no error) when no document is stored.
  virtual base::Result<std::optional<contract::Desired>> Load() const = 0;
};

// The desired-state cache as a loader.
class StoreLoader : public DesiredLoader {
 public:
  explicit StoreLoader(nodestore::Store store) : store_(std::move(store)) {}
  base::Result<std::optional<contract::Desired>> Load() const override { return store_.Load(); }

 private:
  nodestore::Store store_;
};

class Server {
 public:
  static std::unique_ptr<Server> New(std::shared_ptr<const DesiredLoader> loader, Options opts,
                                     base::Logger logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Close.
  ~Server();

  // Mounts the handler on "/preview/" (on the server's slow lane: a start
  // spawns ffmpeg).
  void RegisterRoutes(http::Router& router);

  base::Status Start(const std::string& slug);
  void Stop(const std::string& slug);
  // Stops the sessions whose time is up.
  void ReapExpired();
  // Sessions running or starting.
  std::size_t Active();
  // Stops every session (their ffmpeg killed, directories removed) and waits
  // for the tasks watching the processes: the agent's end.
  void Close();

  http::ServerResponse route(http::ServerRequest& req);

 private:
  struct session {
    std::function<void()> cancel;
    std::string dir;
    base::Clock::time_point expiresAt;
  };
  // One task per started process: waits for it, then releases its context.
  struct Waiter {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  Server(std::shared_ptr<const DesiredLoader> loader, Options opts, base::Logger logger);
  // The settings in force: the run-time ones over Options::Base.
  Tunables current() const;
  http::ServerResponse handleStart(const std::string& slug);
  http::ServerResponse serve(const std::string& slug, const std::string& file) const;
  struct Input {
    std::string kind, url, iface, passphrase;
  };
  base::Result<Input> lookupInput(const std::string& slug) const;
  base::Clock::time_point now() const;
  std::string sessionDir(const std::string& slug) const;

  std::shared_ptr<const DesiredLoader> loader_;
  Options opts_;
  base::Logger logger_;
  std::mutex mu_;  // guards active_ and nothing else
  std::map<std::string, session> active_;
  // Starts take turns, so two starts of one slug cannot both spawn and
  // leave one process unknown to the table.
  std::mutex startMu_;
  std::mutex waitersMu_;
  std::list<Waiter> waiters_;
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
};

// The content type of a served file by its extension, compared exactly.
std::string contentType(std::string_view path);

}  // namespace quorvex::preview
