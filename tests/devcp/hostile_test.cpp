// The control plane against a node flooding it with health reports that
// name fresh streams every second: what it keeps stays bounded, and the
// other nodes and the console stay served while the flood goes on.
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devcp.h"
#include "support/tempdir.h"

namespace quorvex::devcp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGoodDesired = R"({"node_id":"good","pipelines":[]})";

// A health report of n streams, named after round so that no two rounds
// share one.
std::string flood(int round, std::size_t n) {
  base::json::Value streams = base::json::Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    streams.push_back({{"pipeline_id", fmt::format("r{}-{}", round, i)},
                       {"state", "running"},
                       {"output_bitrate_kbps", 800}});
  }
  return base::json::Value{{"node_id", "evil"}, {"streams", std::move(streams)}}.dump();
}

class DevcpHostileNodeTest : public ::testing::Test {
 protected:
  DevcpHostileNodeTest() { cp_.Register(router_); }

  http::ServerResponse call(std::string method, std::string path, std::string_view secret,
                            std::string body = "") {
    http::ServerRequest req;
    req.method = std::move(method);
    req.target = req.path = std::move(path);
    req.headers.Set("Authorization", fmt::format("Bearer {}", secret));
    req.body = std::move(body);
    return router_.Serve(req);
  }
  // One report from the hostile node, a second after the one before.
  int post(int round, std::size_t n) {
    clock_.Advance(1s);
    return call("POST", "/api/node/evil/health", "s-evil", flood(round, n)).status;
  }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.WallNow().time_since_epoch())
        .count();
  }

  testsupport::TempDir dir_;
  base::ManualClock clock_;
  base::Logger log_{"devcp ", [](std::string_view) {}, [] { return base::WallClock::now(); }};
  ControlPlane cp_{{{"good", "s-good", dir_.Write("good.json", kGoodDesired), "", ""},
                    {"evil", "s-evil", "", "", ""}},
                   log_,
                   {},
                   clock_};
  http::Router router_;
};

// Refused whole, as a malformed report is: the last one kept stays.
TEST_F(DevcpHostileNodeTest, AReportNamingTooManyStreamsIsRefused) {
  constexpr std::size_t kMax = ControlPlane::kMaxReportStreams;
  ASSERT_EQ(post(0, kMax), 204);
  auto kept = call("GET", "/admin/node/evil/health", "s-evil").body;
  for (std::size_t n : {kMax + 1, std::size_t{2600}}) {
    auto r = call("POST", "/api/node/evil/health", "s-evil", flood(1, n));
    EXPECT_EQ(r.status, 400) << n;
    EXPECT_EQ(r.body, fmt::format("health report: {} streams, more than the {} kept\n", n, kMax));
  }
  // (Compared whole, but not printed: the report is long.)
  EXPECT_TRUE(call("GET", "/admin/node/evil/health", "s-evil").body == kept);
}

// The good node's pulls are timed while the console polls and the hostile
// node keeps naming the most streams a report may, fresh every second.
// Bounded generously: building the console's state under the lock every
// node needs, in time that grows with every stream ever named, made a pull
// wait for seconds after a few seconds of this.
TEST_F(DevcpHostileNodeTest, AFloodLeavesTheOtherNodesServed) {
  constexpr std::size_t kMax = ControlPlane::kMaxReportStreams;
  int round = 0;
  for (; round < int(History::kDepth); ++round) ASSERT_EQ(post(round, kMax), 204);

  std::atomic<bool> stop = false;
  std::atomic<int> polls = 0;
  std::atomic<std::int64_t> slowestPollUs = 0, evilStreams = 0;
  std::jthread console([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      auto state = cp_.ConsoleState(nowMs());
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      slowestPollUs = std::max<std::int64_t>(slowestPollUs, us);
      evilStreams = std::int64_t(state["nodes"][0]["history"]["bitrate"].size());
      ++polls;
    }
  });
  std::jthread hostile([&, r = round]() mutable {
    while (!stop) EXPECT_EQ(post(r++, kMax), 204);
  });

  constexpr auto kBound = 2s;
  std::chrono::steady_clock::duration slowestPull{};
  int pulls = 0;
  while ((pulls < 20 || polls < 3) && slowestPull < kBound) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("GET", "/api/node/good/desired", "s-good");
    slowestPull = std::max(slowestPull, std::chrono::steady_clock::now() - t0);
    ++pulls;
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body, kGoodDesired);
  }
  stop = true;
  console.join();
  hostile.join();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::cout << fmt::format(
      "hostile figure: {} pulls, slowest {:.1f} ms; {} console polls, slowest "
      "{:.1f} ms; {} streams drawn for the hostile node\n",
      pulls, ms(slowestPull), polls.load(), ms(std::chrono::microseconds(slowestPollUs.load())),
      evilStreams.load());
  EXPECT_LT(slowestPull, kBound);
  EXPECT_GT(evilStreams, 0);
  EXPECT_LE(std::size_t(evilStreams), History::kMaxStreams);
}

}  // namespace
}  // namespace quorvex::devcp
