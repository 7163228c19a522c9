// The control plane fails around a running node: down at boot, down for a
// while, answering 500 or 503, a tarpit, garbage, a truncated or oversized
// document, a certificate from another CA, a redirect to plain HTTP. The
// channels that run stay untouched, the re-pull keeps its pace and its one
// line per try, and once the control plane is back the node converges
// within one re-pull.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "document.h"
#include "relay.h"
#include "support/node_harness.h"

namespace quorvex::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

constexpr int kChannels = 3;
// Re-pulls three times slower than the agent's pass, so that a document
// fetched by one re-pull is on the units before the next one: the
// convergence check counts re-pulls, not the machine's speed.
constexpr auto kRepull = std::chrono::seconds(3);
const Settings kSettings = [] {
  Settings s;
  s.repull = static_cast<int>(kRepull.count());
  return s;
}();

// Answers 200 to GET desired in the control plane's record, from line `from`
// on; the oversized fault's answers, recorded once sent, do not count.
int desiredServed(const std::string& calls, std::size_t from) {
  std::istringstream in(calls);
  std::string line;
  int n = 0;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i < from) continue;
    auto c = base::json::Parse(line);
    if (c && (*c)["method"] == "GET" && (*c)["path"] == "/api/node/n1/desired" &&
        (*c)["status"] == 200 && (*c)["response"]["length"] < (1 << 20)) {
      ++n;
    }
  }
  return n;
}

// The control plane's record from line `from` on, each line cut short.
std::string callsFrom(const std::string& calls, std::size_t from) {
  std::istringstream in(calls);
  std::string line, out;
  for (std::size_t i = 0; std::getline(in, line); ++i) {
    if (i >= from) out += line.substr(0, 160) + "\n";
  }
  return out;
}

// Failed checks of the running test so far.
int failures() {
  const auto* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
  return n;
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(CountOf(s, "\n")); }

class ControlPlaneFault : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.UseSleepingWorkers();
    node_.WrapSystemctl();  // its record of calls explains a unit that moved
    const std::uint16_t cp = node_.StartCP(Document(channels_, kSettings));
    ASSERT_NE(cp, 0);
    relay_ = std::make_unique<Relay>(cp);
    node_.url = fmt::format("https://127.0.0.1:{}", relay_->Port());
  }

  // Raises the generation of one channel in the control plane's document.
  void raise(const std::string& slug) {
    ++channels_[slug].generation;
    node_.Publish(Document(channels_, kSettings));
  }

  // Units that changed (or ended) since before, other than the ones named;
  // each is reported with what led to it.
  int restartsSince(const std::map<std::string, pid_t>& before,
                    const std::set<std::string>& expected = {}) {
    int n = 0;
    auto now = node_.UnitPids();
    for (const auto& [slug, pid] : before) {
      if (expected.contains(slug) || now[slug] == pid) continue;
      ++n;
      ADD_FAILURE() << "unit " << slug << " went from pid " << pid << " to " << now[slug] << "\n"
                    << diagnosis();
    }
    return n;
  }

  // The unit runner's records and the last unit calls.
  std::string diagnosis() const {
    std::istringstream in(node_.SystemctlCalls());
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(line);
      if (last.size() > 40) last.pop_front();
    }
    std::string out = node_.UnitsReport() + "last unit calls:\n";
    for (const auto& line : last) out += "  " + line + "\n";
    return out;
  }

  testsupport::Node node_{"cp-fault"};
  std::map<std::string, Channel> channels_ = Channels(kChannels);
  std::unique_ptr<Relay> relay_;
};

TEST_F(ControlPlaneFault, DownAtBootBootsFromTheCacheAndStopsNothing) {
  node_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node_.UnitPids().size() == kChannels; }))
      << node_.AgentLogs();
  ASSERT_TRUE(
      Eventually([&] { return std::filesystem::exists(node_.dir / "state/desired.json"); }));
  const auto before = node_.UnitPids();
  node_.Agent().Signal(SIGTERM);
  (void)node_.Agent().Wait();

  // The agent's unit restarts it while the control plane is unreachable.
  relay_->SetMode(Relay::Mode::kDown);
  auto& second = node_.StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return second.Stderr().find("holding from local cache") != std::string::npos;
  })) << second.Stderr();
  // Several passes and re-pulls of the cached document.
  ASSERT_TRUE(Eventually([&] { return CountOf(second.Stderr(), "repull desired:") >= 3; }))
      << second.Stderr();
  const int restartsDown = restartsSince(before);
  EXPECT_EQ(restartsDown, 0) << "a cached boot stopped or restarted a channel";

  // Back, with a new generation for ch0: it alone restarts, at the next re-pull.
  const std::size_t mark = lines(node_.Calls());
  raise("ch0");
  relay_->SetMode(Relay::Mode::kPass);
  // Pulls counted when the restart is seen: later re-pulls are not part of it.
  int pulls = 0;
  ASSERT_TRUE(Eventually([&] {
    pulls = desiredServed(node_.Calls(), mark);
    return node_.UnitPid("ch0") && node_.UnitPid("ch0") != before.at("ch0");
  })) << second.Stderr();
  EXPECT_LE(pulls, 1) << "convergence took more than one re-pull";
  const int restarts = restartsDown + restartsSince(before, {"ch0"});
  EXPECT_EQ(restarts, 0);
  Figure("control plane down at boot", restarts == 0 ? 1 : 0, 0, restarts);
}

struct FaultCase {
  const char* name;
  Relay::Mode relay;
  const char* devcp;  // the control plane's fault file
  bool otherCA;
  std::chrono::seconds hold;
  const char* logged;  // what each failed re-pull logs
};

TEST_F(ControlPlaneFault, RunningNodeRidesOutEveryAnswerFaultAndConverges) {
  using M = Relay::Mode;
  // name, relay, control plane's fault file, another CA, hold, logged per try
  const FaultCase cases[] = {
      {"down", M::kDown, "", false, 4s, "repull desired:"},
      {"500", M::kPass, "500", false, 4s, "repull desired:"},
      {"503", M::kPass, "503", false, 4s, "repull desired:"},
      {"garbage", M::kPass, "garbage", false, 4s, "repull desired:"},
      {"truncated", M::kPass, "truncated", false, 4s, "repull desired:"},
      {"oversized", M::kPass, "oversized", false, 8s, "repull desired:"},
      {"redirect to plain http", M::kPass, "redirect-http", false, 4s, "repull desired:"},
      {"certificate from another CA", M::kPass, "", true, 4s, "repull desired:"},
      // The client gives a request 30 s: the tarpit holds past that and a re-pull.
      {"tarpit, a byte a second", M::kTarpit, "", false, 36s, "repull desired:"},
  };
  std::uint16_t primary = 0;
  node_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return node_.UnitPids().size() == kChannels; }))
      << node_.AgentLogs();
  int survived = 0, totalRestarts = 0, i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slug = fmt::format("ch{}", i++ % kChannels);
    const auto t0 = Clock::now();
    const int failuresBefore = failures();
    const auto before = node_.UnitPids();
    ASSERT_EQ(before.size(), std::size_t{kChannels}) << diagnosis() << node_.Agent().Stderr();
    const int loggedBefore = CountOf(node_.Agent().Stderr(), c.logged);
    const int attemptsBefore = relay_->Attempts();

    relay_->SetMode(c.relay);
    node_.SetFault(c.devcp);
    if (c.otherCA) {
      if (!primary)
        primary =
            static_cast<std::uint16_t>(std::stoi(testsupport::ReadText(node_.dir / "cp/ca.port")));
      const std::uint16_t other = node_.StartCP(Document(channels_, kSettings), "other");
      ASSERT_NE(other, 0);
      relay_->SetUpstream(other);
    }
    // The document changes while the node cannot get it: nothing may move.
    raise(slug);
    std::this_thread::sleep_for(c.hold);
    const int restartsDuring = restartsSince(before);
    const int tries = CountOf(node_.Agent().Stderr(), c.logged) - loggedBefore;
    const int repulls = static_cast<int>(c.hold / kRepull);
    const int ticks = static_cast<int>(c.hold / 1s);
    EXPECT_EQ(restartsDuring, 0) << node_.Agent().Stderr();
    EXPECT_GE(tries, 1) << "the fault went unnoticed\n" << node_.Agent().Stderr();
    EXPECT_LE(tries, repulls + 1) << "more than a line per re-pull\n" << node_.Agent().Stderr();
    // Pulls, health and capability posts: a few connections a second at most.
    const int attempts = relay_->Attempts() - attemptsBefore;
    EXPECT_LE(attempts, 4 * (ticks + 1)) << "the node hammers a failing control plane";

    // Recovery: the next re-pull brings the new generation, and only it.
    const std::size_t mark = lines(node_.Calls());
    if (c.otherCA) relay_->SetUpstream(primary);
    node_.SetFault("");
    relay_->SetMode(Relay::Mode::kPass);
    const auto back = Clock::now();
    int pulls = 0;
    EXPECT_TRUE(Eventually([&] {
      pulls = desiredServed(node_.Calls(), mark);
      return node_.UnitPid(slug) != 0 && node_.UnitPid(slug) != before.at(slug);
    })) << node_.Agent().Stderr();
    const auto converged = Clock::now() - back;
    EXPECT_LE(pulls, 1) << "convergence took more than one re-pull\n"
                        << callsFrom(node_.Calls(), mark) << node_.Agent().Stderr();
    const int restarts = restartsDuring + restartsSince(before, {slug});
    EXPECT_EQ(restarts, 0);
    totalRestarts += restarts;
    survived += restarts == 0 && failures() == failuresBefore;
    fmt::print(
        "control plane {}: {} failed re-pulls logged in {} s, {} connections, converged "
        "{:.1f} s after recovery, {:.1f} s in all\n",
        c.name, tries, c.hold.count(), attempts, std::chrono::duration<double>(converged).count(),
        std::chrono::duration<double>(Clock::now() - t0).count());
  }
  Figure(fmt::format("control plane answer faults ({})", std::size(cases)), survived, 0,
         totalRestarts);
}

}  // namespace
}  // namespace quorvex::fault
