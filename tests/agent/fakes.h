#pragma once
// Fakes for the agent's outside world, and a harness that builds an Agent
// on real stores in a temporary directory with a manual clock.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "agent/adapters.h"
#include "agent/agent.h"
#include "base/clock.h"
#include "base/datagram.h"
#include "config/config.h"
#include "peer.h"
#include "support/eventually.h"

namespace quorvex::agent::fakes {

namespace fs = std::filesystem;
// Time literals and the matchers every agent test checks with.
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FakeCP final : public cpclient::Client {
 public:
  base::Status PostCaps(const base::Context&, const contract::CapsReport& r) override {
    std::lock_guard lk(mu);
    caps.push_back(r);
    return {};
  }
  base::Status PostHealth(const base::Context& ctx, const contract::HealthReport& r) override {
    std::lock_guard lk(mu);
    health.push_back(r);
    if (ctx.Done()) return base::Fail(ctx.Err());  // a post cut short, as the client reports it
    if (failHealth) return base::Fail(base::Error("cp down"));
    return {};
  }
  base::Result<contract::Desired> PullDesired(const base::Context&) override {
    std::lock_guard lk(mu);
    pulls++;
    if (!doc) return base::Fail(base::Error("dial tcp: connection refused"));
    return *doc;
  }
  void serve(std::optional<contract::Desired> d) {
    std::lock_guard lk(mu);
    doc = std::move(d);
  }
  std::size_t capsPosts() {
    std::lock_guard lk(mu);
    return caps.size();
  }
  std::size_t healthPosts() {
    std::lock_guard lk(mu);
    return health.size();
  }

  std::mutex mu;
  std::optional<contract::Desired> doc;  // nullopt: the control plane is down
  int pulls = 0;
  bool failHealth = false;
  std::vector<contract::CapsReport> caps;
  std::vector<contract::HealthReport> health;
};

// Units as a set of active slugs; every call is recorded as "verb slug".
class FakeSysctl final : public sysd::Systemctl {
 public:
  base::Result<std::vector<std::string>> ActiveSlugs(const base::Context&) override {
    std::lock_guard lk(mu);
    lists++;
    if (failList) return base::Fail(base::Error(listError));
    return std::vector<std::string>(active.begin(), active.end());
  }
  base::Status ResetFailed(const base::Context&, std::string_view s) override {
    return op("reset-failed", s);
  }
  base::Status Restart(const base::Context&, std::string_view s) override {
    return op("restart", s);
  }
  base::Status Start(const base::Context&, std::string_view s) override { return op("start", s); }
  base::Status Stop(const base::Context&, std::string_view s) override { return op("stop", s); }

  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    auto c = std::move(calls);
    calls.clear();
    std::sort(c.begin(), c.end());  // pooled calls come in any order
    return c;
  }
  int listCount() {
    std::lock_guard lk(mu);
    return lists;
  }

  std::mutex mu;
  std::set<std::string> active;
  std::set<std::string> failing;  // "verb slug" that fail
  bool failList = false;
  std::string listError = "exit status 1";
  int lists = 0;
  std::vector<std::string> calls;
  // Called with every "verb slug" once it has taken effect, outside mu;
  // set before use.
  std::function<void(const std::string&)> onCall;

 private:
  base::Status op(std::string_view verb, std::string_view slug) {
    std::string call = fmt::format("{} {}", verb, slug);
    base::Status st;
    {
      std::lock_guard lk(mu);
      calls.push_back(call);
      if (failing.contains(call)) {
        st = base::Fail(base::Error("exit status 1"));
      } else {
        if (verb == "start" || verb == "restart") active.insert(std::string(slug));
        if (verb == "stop") active.erase(std::string(slug));
      }
    }
    if (onCall) onCall(call);
    return st;
  }
};

class FakeProber final : public Prober {
 public:
  std::vector<contract::Cap> Caps(const base::Context&) override { return caps; }
  contract::Health Health(const base::Context&) override {
    if (onHealth) onHealth();
    return health;
  }
  std::optional<std::vector<contract::NetIface>> Interfaces(const base::Context&) override {
    return ifaces;
  }
  std::vector<contract::Cap> caps;
  contract::Health health;
  std::optional<std::vector<contract::NetIface>> ifaces;
  std::function<void()> onHealth;  // called by every Health; set before use
};

// Counts monitor starts per pipeline id and how many run right now.
struct MonitorLog {
  std::mutex mu;
  std::map<std::string, int> starts;
  std::map<std::string, std::string> urls;      // the input URL each was started with
  std::map<std::string, base::Context> latest;  // the context each was last started with
  std::vector<base::AfterFuncHandle> endings;
  std::atomic<int> running{0};

  MonitorFunc func() {
    return [this](const base::Context& ctx, contract::Pipeline p, std::function<void()> ended) {
      running++;
      auto h = ctx.AfterFunc([this, ended = std::move(ended)] {
        running--;
        ended();
      });
      std::lock_guard lk(mu);
      starts[p.id]++;
      urls[p.id] = p.input.url;
      latest.insert_or_assign(p.id, ctx);
      endings.push_back(std::move(h));
    };
  }
  int startsOf(const std::string& id) {
    std::lock_guard lk(mu);
    return starts[id];
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
  int count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

inline contract::Pipeline pipeline(std::string slug, std::int64_t gen) {
  contract::Pipeline p;
  p.id = "pl-" + slug;
  p.slug = std::move(slug);
  p.generation = gen;
  p.input.kind = "udp_ts";
  p.input.url = "udp://239.0.0.1:5000";
  p.argv = std::vector<std::string>{"ffmpeg", "-i", "x"};
  return p;
}

inline contract::Desired document(std::vector<contract::Pipeline> ps,
                                  std::optional<contract::Settings> s = std::nullopt) {
  contract::Desired d;
  d.node_id = "n1";
  d.pipelines = std::move(ps);
  d.settings = std::move(s);
  return d;
}

// How long Eventually waits for a task the test does not drive: in-process
// tasks that take more than 10 s are a fault, however loaded the machine.
inline constexpr auto kTaskWait = 10s;
using testsupport::Eventually;

struct Harness {
  fs::path dir;
  std::shared_ptr<FakeCP> cp = std::make_shared<FakeCP>();
  std::shared_ptr<FakeSysctl> units = std::make_shared<FakeSysctl>();
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::shared_ptr<assets::Materializer> assets;
  std::shared_ptr<StreamFiles> streams;
  std::shared_ptr<EffFiles> eff;
  std::shared_ptr<CacheFiles> cache;
  base::ManualClock clock;
  MonitorLog monitors;
  std::vector<std::string> holds;  // input holds, under units->mu
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::unique_ptr<Agent> agent;
  // The live settings the agent shares with the node's other parts.
  std::shared_ptr<config::Live> settings = std::make_shared<config::Live>(config::Config{});
  // The agent's insides; valid until RestartAgent.
  AgentTestPeer peer() const { return AgentTestPeer(*agent); }

  explicit Harness(bool withMonitors = true, std::shared_ptr<Observer> observer = nullptr) {
    dir = fs::temp_directory_path() /
          fmt::format("agent-test-{}-{}", ::getpid(), counter().fetch_add(1));
    fs::remove_all(dir);
    fs::create_directories(dir / "health");
    fs::create_directories(dir / "effective");
    assets = std::make_shared<assets::Materializer>((dir / "assets").string(), "secret");
    streams = std::make_shared<StreamFiles>(streamstore::Store::New((dir / "health").string()));
    eff = std::make_shared<EffFiles>(effstore::Store::New((dir / "effective").string()));
    cache = std::make_shared<CacheFiles>(nodestore::Store::New((dir / "desired.json").string()));

    withMonitors_ = withMonitors;
    observer_ = std::move(observer);
    RestartAgent();
  }
  // A new agent over the same files, units and clock, as after the
  // agent's own restart.
  void RestartAgent() {
    agent.reset();
    Deps d;
    d.nodeID = "n1";
    d.cp = cp;
    d.cache = cache;
    d.streams = streams;
    d.sysctl = units;
    d.assets = assets;
    d.prober = prober;
    if (withMonitors_) d.monitor = monitors.func();
    d.monitorEnabled = withMonitors_;
    // Each hold, with how many unit commands had been made before it.
    d.holdInput = [this](const base::Context&, std::string_view id) {
      std::lock_guard lk(units->mu);
      holds.push_back(fmt::format("{} after {} commands", id, units->calls.size()));
    };
    d.eff = eff;
    auto sink = lines;
    auto toLines = [sink](std::string_view l) {
      std::lock_guard lk(sink->mu);
      sink->lines.emplace_back(l);
    };
    auto epoch = [] { return std::chrono::system_clock::time_point{}; };
    d.logger = base::Logger("t ", toLines, epoch);
    if (!journal.empty()) {
      auto s = base::DatagramSender::Open(journal);
      if (s)
        d.logger = base::Logger("t ", std::shared_ptr<const base::DatagramSender>(std::move(*s)),
                                toLines, epoch);
    }
    d.clock = &clock;
    d.observer = observer_;
    d.settings = settings;
    agent = std::make_unique<Agent>(std::move(d));
    agent->SetRuntime(runtime());
  }
  ~Harness() {
    agent.reset();
    fs::remove_all(dir);
  }

  static config::Config runtime() {
    config::Config c = config::Defaults();
    c.NodeID = "n1";
    c.AgentVersion = "1.2.3";
    return c;
  }
  bool withMonitors_ = true;
  std::shared_ptr<Observer> observer_;
  // The journal socket the agent's lines go to after RestartAgent; empty:
  // they go to lines.
  std::string journal;

  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
};

}  // namespace quorvex::agent::fakes
