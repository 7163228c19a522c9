// The `ffmpeg <slug>` role: one channel's worker, started by systemd.
#include <malloc.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/log.h"
#include "config/paths.h"
#include "effstore/store.h"
#include "fsatomic/dir.h"
#include "nodestore/store.h"
#include "roles.h"
#include "startgate/gate.h"
#include "streamstore/store.h"
#include "worker/stores.h"
#include "worker/worker.h"

namespace quorvex::cmd {

int runWorker(const base::Context& ctx, const std::string& slug, config::Config cfg) {
  // A handful of threads that rarely allocate: one malloc arena serves them,
  // where one each would keep a heap of its own dirty.
  ::mallopt(M_ARENA_MAX, 1);
  base::Logger log(fmt::format("quorvex-node[ffmpeg {}] ", slug));
  if (auto st = cfg.RequireIdentity(); !st) {
    fmt::print(stderr, "quorvex-node: {}\n", st.error());
    return 2;
  }

  const config::NodePaths paths = config::PathsOf(cfg);
  auto cache = nodestore::Store::New(cfg.NodeStatePath);
  // A directory that cannot be made shows up as failing writes, logged by the run.
  (void)fsatomic::MkdirAll(cfg.HealthDir, 0755);
  worker::HealthFiles health(streamstore::Store::New(cfg.HealthDir));
  (void)fsatomic::MkdirAll(paths.effective, 0755);
  worker::EffectiveFiles effective(effstore::Store::New(paths.effective));

  // The agent's pushed settings, so grace, gate and ramp match the agent's.
  // A failed or empty load is reported by the run itself.
  if (auto d = cache.Load(); d && *d) {
    const auto& settings = (*d)->settings;
    cfg = cfg.WithSettings(settings ? &*settings : nullptr);
  }

  int slots =
      static_cast<int>(std::clamp<std::int64_t>(cfg.WorkerStartConcurrency, INT_MIN, INT_MAX));
  worker::GateSlots gate(startgate::Store::New(paths.gate, slots));

  worker::Options opts;
  opts.NodeID = cfg.NodeID;
  opts.Slug = slug;
  opts.HeartbeatInterval = cfg.HeartbeatInterval;
  opts.GraceSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.OutputStartGrace).count();
  opts.Gate = &gate;
  opts.StartRamp = cfg.WorkerStartRamp;
  opts.Logger = log;

  worker::CacheLoader desired(cache);
  if (auto st = worker::Run(ctx, desired, health, &effective, opts); !st) {
    log.Errorf("worker exited: {}", st.error());
    return 1;
  }
  return 0;
}

}  // namespace quorvex::cmd
