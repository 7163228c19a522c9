// A thousand control pushes in a burst, from several connections at once,
// while the agent reconciles twenty channels: every push is answered, the
// last one is the document in force, nothing deadlocks and memory stays
// bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "document.h"
#include "support/loopback_port.h"
#include "support/node_harness.h"
#include "support/processes.h"
#include "support/raw_tls_client.h"

namespace quorvex::fault {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadText;
using testsupport::TlsConn;

// The stride loop below gives each connection 250 of the 1000 documents.
constexpr int kChannels = 20, kConnections = 4, kPushes = 1000;

// One request on a keep-alive HTTP/1.1 connection: the answer's status, or
// 0 when none came within 10 s.
int request(TlsConn& c, const std::string& method, const std::string& path,
            const std::string& secret, const std::string& body) {
  if (!c.Write(fmt::format("{} {} HTTP/1.1\r\nHost: n\r\nAuthorization: Bearer {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           method, path, secret, body.size(), body))) {
    return 0;
  }
  // The buffer lives for one call, so bytes read past a complete answer are lost. A connection
  // must therefore carry one request at a time, with no pipelining.
  std::string in;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto got = c.Read(100ms);
    if (!got) return 0;
    in += *got;
    auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    std::size_t length = 0;
    // A length counts only when its header lies before the blank line. Without one, length stays 0
    // and the answer is complete at the end of its head, as a 204 without a body is.
    if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < head) {
      length = std::stoul(in.substr(cl + 16));
    }
    if (in.size() < head + 4 + length) continue;
    // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
    return std::atoi(in.c_str() + 9);
  }
  return 0;
}

TEST(PushFault, ThousandPushesInABurstLastOneWinsNoDeadlockMemoryBounded) {
  testsupport::Node node("push-fault");
  node.UseSleepingWorkers();
  Settings hourlyPull;
  hourlyPull.repull = 3600;
  auto channels = Channels(kChannels);
  // Each call changes the shared channels map before serializing it, so doc must not run on
  // several threads at once. The pushers get strings built beforehand instead.
  auto doc = [&](int generation) {
    channels["ch0"].generation = generation;
    return Document(channels, hourlyPull);
  };
  const int final = kPushes + 1;
  // The control plane holds generation 1001 from the start, the same one that is pushed last, so a
  // pull after the burst cannot bring back another generation.
  ASSERT_NE(node.StartCP(doc(final)), 0);
  const auto port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  auto& agent = node.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port)});
  ASSERT_TRUE(Eventually([&] { return node.UnitPids().size() == kChannels; })) << agent.Stderr();
  std::unique_ptr<TlsConn> probe;
  ASSERT_TRUE(Eventually([&] {
    probe = TlsConn::Dial(port, "http/1.1", 1s);
    return probe && request(*probe, "GET", "/control/health", node.secret, "") == 200;
  }));
  const long rssBefore = testsupport::RssKiB(agent.Pid());

  std::vector<std::string> docs;
  // docs[i] carries generation i + 1, so the burst covers 1 to 1000 and leaves 1001 for the last
  // push.
  for (int g = 1; g <= kPushes; ++g) docs.push_back(doc(g));
  std::atomic<int> answered{0}, refused{0};
  {
    // Leaving this block destroys the vector, which joins every pusher. Only after that are the
    // counters final and the second memory reading taken.
    std::vector<std::jthread> pushers;
    for (int c = 0; c < kConnections; ++c) {
      pushers.emplace_back([&, c] {
        auto conn = TlsConn::Dial(port, "http/1.1", 5s);
        // Connection 1 sends documents 1, 5, 9 and so on up to 997. The order between connections
        // is open, so the burst has no known last document and one more push follows it.
        for (int i = c; i < kPushes; i += kConnections) {
          if (!conn) conn = TlsConn::Dial(port, "http/1.1", 5s);
          // A failed dial or a missing answer gives 0, which counts as refused. That document is
          // not sent again; the connection is dropped and the next document dials a new one.
          int st = conn ? request(*conn, "POST", "/control/desired", node.secret, docs[i]) : 0;
          (st == 204 ? answered : refused)++;
          if (st == 0) conn.reset();
        }
      });
    }
  }
  const long rssAfter = testsupport::RssKiB(agent.Pid());
  // The last push, after the burst.
  probe = TlsConn::Dial(port, "http/1.1", 5s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(request(*probe, "POST", "/control/desired", node.secret, doc(final)), 204);
  EXPECT_TRUE(Eventually([&] {
    auto c = base::json::Parse(ReadText(node.dir / "state/desired.json"));
    return c && (*c)["pipelines"][0]["generation"] == final;
  })) << "the last push is not the document in force";
  // ch0 settles on it: no restart after the one that brought it.
  pid_t settled = 0;
  // The first poll can only record the pid and sleep 2.5 s. A later poll succeeds if it finds the
  // same nonzero pid, while a restart or a missing process begins the wait again.
  EXPECT_TRUE(Eventually(
      [&] {
        pid_t p = node.UnitPid("ch0");
        if (p == 0 || p != settled) {
          settled = p;
          std::this_thread::sleep_for(2500ms);
          return false;
        }
        return true;
      },
      60s));
  probe = TlsConn::Dial(port, "http/1.1", 5s);
  EXPECT_TRUE(probe && request(*probe, "GET", "/control/health", node.secret, "") == 200)
      << "the endpoint stopped answering";
  int restarts = 0;
  // Adds one for each channel other than ch0 that has no process at this moment.
  for (const auto& [slug, pid] : node.UnitPids()) restarts += slug != "ch0" && pid == 0;
  EXPECT_EQ(answered.load(), kPushes) << refused << " pushes refused or unanswered";
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "memory grew with the pushes";
  const auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the agent is stuck";
  fmt::print("push burst: {} of {} pushes answered 204 over {} connections; RSS {} -> {} KiB\n",
             answered.load(), kPushes, kConnections, rssBefore, rssAfter);
  Figure("1000 control pushes in a burst", HasFailure() ? 0 : 1, 0, restarts);
}

}  // namespace
}  // namespace quorvex::fault
