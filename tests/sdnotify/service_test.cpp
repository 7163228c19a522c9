// The notify protocol against a socket of the test's own: addresses,
// readiness after the first reconciliation, status lines, watchdog pings on
// a manual clock and their end when the core loop hangs, STOPPING at the end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "manager_socket.h"
#include "sdnotify/notifier.h"
#include "sdnotify/service.h"

namespace quorvex::sdnotify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ManagerSocket;
using ::testing::StartsWith;
using testing::tempSocketPath;

std::shared_ptr<const Notifier> openNotifier(const std::string& addr) {
  auto n = Notifier::Open(addr);
  EXPECT_TRUE(n.has_value());
  return n ? std::shared_ptr<const Notifier>(std::move(*n)) : nullptr;
}

TEST(Notifier, DeliversToPathAndAbstractSockets) {
  for (std::string addr : {tempSocketPath(), fmt::format("@qn-notify-{}", ::getpid())}) {
    ManagerSocket mgr(addr);
    auto n = openNotifier(addr);
    ASSERT_NE(n, nullptr) << addr;
    ASSERT_TRUE(n->Send("READY=1\nSTATUS=ok").has_value()) << addr;
    EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=ok") << addr;
  }
}

TEST(Notifier, AbsentWithoutAddressAndRefusesOthers) {
  auto none = Notifier::Open("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  for (const std::string& bad : {std::string("relative/sock"), std::string(200, '/')}) {
    EXPECT_FALSE(Notifier::Open(bad).has_value()) << bad;
  }
  // Nobody listening: the send fails and says so.
  auto gone = openNotifier(tempSocketPath());
  auto st = gone->Send("READY=1");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("notify:"));
}

TEST(WatchdogPeriod, OnlyAPositiveCountForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"30000000", nullptr, 30s},         {"30000000", "4242", 30s},
      {"30000000", "4243", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},    {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},       {"-5", nullptr, std::nullopt},
      {"12abc", nullptr, std::nullopt},   {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchdogPeriod(c.usec, c.pid, 4242), c.want)
        << (c.usec ? c.usec : "null") << " " << (c.pid ? c.pid : "null");
  }
}

// Each watchdog tick's verdict, in order, so a test knows a tick was judged.
struct Ticks {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bool> seen;
  std::function<void(bool)> hook() {
    return [this](bool pinged) {
      std::lock_guard lk(mu);
      seen.push_back(pinged);
      cv.notify_all();
    };
  }
  // The next verdict; nullopt when none came within a generous bound.
  std::optional<bool> next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return !seen.empty(); })) return std::nullopt;
    bool v = seen.front();
    seen.pop_front();
    return v;
  }
};

// Passes the agent's marks on to the service and lets a test wait until a
// task has made progress at the present time.
class Marks final : public agent::Observer {
 public:
  void LoopBusy() override { next->LoopBusy(); }
  void LoopIdle(const agent::AgentStatus& st) override { next->LoopIdle(st); }
  void Progress(agent::Task t, base::Clock::duration period) override {
    next->Progress(t, period);
    std::lock_guard lk(mu_);
    last_[t] = clock->Now();
    cv_.notify_all();
  }
  bool awaitNow(std::initializer_list<agent::Task> tasks) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      return std::all_of(tasks.begin(), tasks.end(), [&](agent::Task t) {
        auto it = last_.find(t);
        return it != last_.end() && it->second == clock->Now();
      });
    });
  }
  // Both set before the agent runs.
  std::shared_ptr<Service> next;
  const base::TimeSource* clock = nullptr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<agent::Task, base::Clock::time_point> last_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ManagerSocket mgr{tempSocketPath()};
  base::ManualClock clock;
  Ticks ticks;
  std::string status = "1 live, 0 slate, 0 off-air; no pull yet";

  ServiceOptions options(base::Clock::duration watchdog) {
    ServiceOptions o;
    o.notifier = openNotifier(mgr.addr());
    o.watchdog = watchdog;
    o.status = [this](const agent::AgentStatus&) { return status; };
    o.clock = &clock;
    o.afterTick = ticks.hook();
    return o;
  }
  // A service watching the agent of h, on the agent's clock, through marks
  // (given to h when it was built).
  void watch(Marks& marks, agent::fakes::Harness& h, base::Clock::duration watchdog) {
    marks.clock = &h.clock;
    auto o = options(watchdog);
    o.clock = &h.clock;
    marks.next = std::make_shared<Service>(std::move(o));
  }
  // Once the tasks that go on have taken their tick at the present time,
  // moves the agent's clock by d and returns the watchdog's verdict.
  std::optional<bool> step(Marks& marks, agent::fakes::Harness& h, base::Clock::duration d,
                           std::initializer_list<agent::Task> going) {
    EXPECT_TRUE(marks.awaitNow(going)) << "a task did not take its tick";
    h.clock.AwaitWaiters(1);
    h.clock.Advance(d);
    return ticks.next();
  }
  // Moves time by one ping interval and returns the tick's verdict.
  std::optional<bool> tick(base::Clock::duration d) {
    clock.AwaitWaiters(1);
    clock.Advance(d);
    return ticks.next();
  }
};

TEST_F(ServiceTest, ReadyWithStatusAtFirstIdleThenStatusOnlyWhenItChanges) {
  Service s(options(0s));
  s.LoopBusy();
  EXPECT_TRUE(mgr.drain().empty());  // not ready while the first pass runs
  s.LoopIdle({});
  EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=1 live, 0 slate, 0 off-air; no pull yet");
  s.LoopBusy();
  s.LoopIdle({});  // same status: nothing
  status = "0 live, 1 slate, 0 off-air; no pull yet";
  s.LoopBusy();
  s.LoopIdle({});
  EXPECT_EQ(mgr.next(), "STATUS=0 live, 1 slate, 0 off-air; no pull yet");
  EXPECT_TRUE(mgr.drain().empty());
}

TEST_F(ServiceTest, PingsAtHalfThePeriodUntilAPassLastsAWholePeriodAndStopsAtTheEnd) {
  Service s(options(10s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&s, ctx = ctx] { s.Run(ctx); });

  clock.AwaitWaiters(1);
  clock.Advance(2500ms);          // not yet half the period
  EXPECT_EQ(tick(2500ms), true);  // t=5s, idle
  s.LoopBusy();                   // a pass from t=5s
  EXPECT_EQ(tick(5s), true);      // busy 5s
  EXPECT_EQ(tick(5s), false);     // busy 10s: hung
  EXPECT_EQ(tick(5s), false);
  s.LoopIdle({});  // the pass ends at last (the first: ready)
  EXPECT_EQ(tick(5s), true);
  cancel();
  run.join();

  std::vector<std::string> want = {"WATCHDOG=1", "WATCHDOG=1", "READY=1\nSTATUS=" + status,
                                   "WATCHDOG=1", "STOPPING=1"};
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); ++i) got.push_back(mgr.next());
  for (auto& extra : mgr.drain()) got.push_back(extra);
  EXPECT_EQ(got, want);
}

TEST_F(ServiceTest, PingsOnlyWhileEveryTaskProgressesWithinItsPeriodAndAMargin) {
  auto o = options(10s);
  auto lines = std::make_shared<agent::fakes::Lines>();
  o.logger = base::Logger(
      "", [lines](std::string_view l) { lines->lines.emplace_back(l); },
      [] { return std::chrono::system_clock::time_point{}; });
  Service s(std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&s, ctx = ctx] { s.Run(ctx); });
  using agent::Task;
  s.Progress(Task::Health, 5s);   // t=0
  s.Progress(Task::Repull, 60s);  // t=0, and never again
  // Health may go 5s + 10s without progress; the core loop keeps going.
  for (int t = 5; t <= 15; t += 5) {
    EXPECT_EQ(tick(5s), true) << "t=" << t;
    s.Progress(Task::Loop, 5s);
  }
  EXPECT_EQ(tick(5s), false);  // t=20: health stalled
  EXPECT_EQ(tick(5s), false);
  EXPECT_THAT(lines->take(),
              ::testing::ElementsAre(
                  HasSubstr("watchdog: the health task has made no progress for 20s; pings stop")));
  s.Progress(Task::Health, 5s);  // t=25: it took a tick again
  EXPECT_EQ(tick(5s), true);
  // Re-timed to an hour: judged by the new period from then on.
  s.Progress(Task::Health, 3600s);  // t=30
  for (int t = 35; t <= 70; t += 5) {
    s.Progress(Task::Loop, 5s);
    EXPECT_EQ(tick(5s), true) << "t=" << t;
    mgr.drain();  // the socket holds only so many
  }
  // The re-pull, last seen at t=0, was due by 60s + 10s.
  s.Progress(Task::Loop, 5s);
  EXPECT_EQ(tick(5s), false);  // t=75
  cancel();
  run.join();
}

// The agent's real tasks on a manual clock: a health publication that hangs
// stops the pings once the task is a period and a margin late, though the
// other tasks go on; when it comes back, so do the pings.
TEST_F(ServiceTest, AgentHealthTaskThatHangsStopsThePings) {
  using agent::Task;
  auto marks = std::make_shared<Marks>();
  agent::fakes::Harness h(false, marks);
  watch(*marks, h, 10s);
  h.cp->serve(agent::fakes::document({}));
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
  h.prober->onHealth = [&] {
    std::unique_lock lk(mu);
    if (++calls != 2) return;  // the publication at the first health tick hangs
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread notify([&marks, ctx = ctx] { marks->next->Run(ctx); });
  std::jthread agentRun([&h, ctx = ctx] { (void)h.agent->Run(ctx); });
  EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=" + status);
  h.clock.AwaitWaiters(5);  // the watchdog and the agent's four tasks
  // Health, core loop and watchdog every 5s, a margin of 10s.
  auto step = [&](std::initializer_list<Task> going) { return this->step(*marks, h, 5s, going); };
  EXPECT_EQ(step({Task::Loop, Task::InputWatch, Task::Health}), true);  // t=5
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return calls == 2; }));
  }
  EXPECT_EQ(step({Task::Loop, Task::InputWatch, Task::Health}), true);  // t=10
  EXPECT_EQ(step({Task::Loop, Task::InputWatch}), true);                // t=15
  EXPECT_EQ(step({Task::Loop, Task::InputWatch}), true);                // t=20: 15s since its tick
  EXPECT_EQ(step({Task::Loop, Task::InputWatch}), false);               // t=25: stalled
  EXPECT_EQ(step({Task::Loop, Task::InputWatch}), false);
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // It takes the tick that fell due meanwhile.
  EXPECT_EQ(step({Task::Loop, Task::InputWatch, Task::Health}), true);
  cancel();
  agentRun.join();
  notify.join();
  EXPECT_EQ(mgr.drain(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1",
                                                   "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}));
}

TEST_F(ServiceTest, WithoutWatchdogOnlyStoppingAtTheEnd) {
  Service s(options(0s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&s, ctx = ctx] { s.Run(ctx); });
  cancel();
  run.join();
  EXPECT_EQ(mgr.next(), "STOPPING=1");
  EXPECT_TRUE(mgr.drain().empty());
}

// The agent's real core loop on a manual clock: not ready while the first
// pass hangs in unit control, no pings once it has hung for a whole period,
// ready and pinging again when it comes back.
TEST_F(ServiceTest, AgentCoreLoopReadyAfterFirstReconcileAndSilentWhileHung) {
  using agent::Task;
  auto marks = std::make_shared<Marks>();
  agent::fakes::Harness h(false, marks);
  watch(*marks, h, 10s);
  h.cp->serve(agent::fakes::document({agent::fakes::pipeline("x", 1)}));
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  h.units->onCall = [&](const std::string& call) {
    if (call != "start x") return;
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });  // a unit operation that hangs
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread notify([&marks, ctx = ctx] { marks->next->Run(ctx); });
  std::jthread agentRun([&h, ctx = ctx] { (void)h.agent->Run(ctx); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return reached; }));
  }
  h.clock.AwaitWaiters(4);  // the watchdog, health, re-pull and input watch
  // The input watch waits for the pass too, once it has taken a tick.
  const auto others = {Task::Health};
  EXPECT_EQ(step(*marks, h, 5s, others), true);   // the first pass has run 5s of 10s
  EXPECT_EQ(step(*marks, h, 5s, others), false);  // a whole period: hung
  EXPECT_EQ(step(*marks, h, 5s, others), false);
  EXPECT_EQ(mgr.next(), "WATCHDOG=1");
  EXPECT_TRUE(mgr.drain().empty());  // in particular, not ready
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=" + status);
  EXPECT_EQ(h.units->takeCalls(), (std::vector<std::string>{"reset-failed x", "start x"}));
  EXPECT_EQ(step(*marks, h, 5s, {Task::Loop, Task::Health, Task::InputWatch}), true);
  EXPECT_EQ(mgr.next(), "WATCHDOG=1");
  cancel();
  agentRun.join();
  notify.join();
  EXPECT_EQ(mgr.next(), "STOPPING=1");
}

}  // namespace
}  // namespace quorvex::sdnotify
