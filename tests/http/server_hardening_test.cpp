// What a hostile or careless client cannot do to the server: spin it on
// accept errors, make it buffer a refused body, hold connections without
// talking, or starve quick routes with slow ones.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "server_test_support.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using testing::Gate;
using testing::ReadLine;
using testing::SpawnCurl;
using testing::TempDir;

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// User plus system CPU time of a process.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

class HardeningTest : public testing::ServerSuite {
 protected:
  void TearDown() override {
    gate_.Release();
    server_.reset();
  }

  // Requests without "X-Key: k" are refused on their headers; body caps and
  // lanes come from the router.
  void start(std::function<void(ServerOptions&)> tune = nullptr) {
    ServerOptions o = options("127.0.0.1:0");
    o.admit = [this](const ServerRequest& r) {
      Admission a;
      if (r.headers.Get("X-Key") != "k") a.refuse = TextError(401, "unauthorized");
      RouteOptions ro = router_.Options(r.path);
      a.maxBodyBytes = ro.maxBodyBytes;
      a.slow = ro.slow;
      return a;
    };
    if (tune) tune(o);
    startWith(std::move(o));
  }

  TempDir files_;
  Gate gate_;
};

TEST_F(HardeningTest, AcceptBacksOffWhenOutOfDescriptorsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks dynamic types, and a check that misses
  // its cache opens a pipe: with no descriptor left it reports a false fault.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors of its own";
#endif
  process::SpawnOptions o;
  o.argv = {EMFILE_HELPER, cert_->certPath, keyPath(), "3"};
  o.pipeStdout = true;
  auto helper = process::Subprocess::Start(base::Context::Background(), std::move(o));
  ASSERT_TRUE(helper.has_value()) << helper.error().message();
  std::string line;
  ASSERT_TRUE(ReadLine((*helper)->StdoutFd(), line));
  ASSERT_TRUE(line.starts_with("port ")) << line;
  auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));

  // Silent connections take the helper's three spare descriptors; the rest
  // wait in the listen queue and make accept fail.
  std::vector<int> socks;
  for (int i = 0; i < 10; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    socks.push_back(fd);
  }
  ASSERT_TRUE(ReadLine((*helper)->StdoutFd(), line));
  EXPECT_EQ(line, fmt::format("accept error: accept tcp 127.0.0.1:0: Too many open files"));

  // A server retrying at once burns a whole core; backing off, it barely
  // runs. The failures go on meanwhile, yet are reported only once.
  auto before = cpuTime((*helper)->Pid());
  std::this_thread::sleep_for(1s);
  auto used = cpuTime((*helper)->Pid()) - before;
  EXPECT_LT(used, 50ms);
  EXPECT_FALSE(readable((*helper)->StdoutFd(), 0ms)) << "a second report in the same run";

  for (int fd : socks) ::close(fd);
  auto r = Curl(*cert_, {"--max-time", "30", fmt::format("https://localhost:{}/", port)});
  EXPECT_TRUE(r.status.ok()) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(HardeningTest, HeadersAreJudgedBeforeTheBody) {
  std::atomic<int> reached{0};
  router_.Handle(
      "/small",
      [&](ServerRequest& r) {
        ++reached;
        return TextError(200, std::to_string(r.body.size()));
      },
      RouteOptions{10, false});
  router_.Handle("/any", [&](ServerRequest& r) {
    ++reached;
    return TextError(200, std::to_string(r.body.size()));
  });
  start();
  std::string big = files_ / "big";
  testsupport::WriteText(big, std::string(2 << 20, 'x'));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    std::string want;  // body and status
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"refused, expecting 100",
       {"-H", "Expect: 100-continue", "--data-binary", "@" + big},
       "/any",
       "unauthorized\n401",
       false},
      {"refused, body sent at once",
       {"-H", "Expect:", "--data-binary", "@" + big},
       "/any",
       "unauthorized\n401",
       false},
      {"refused, no body", {}, "/nowhere", "unauthorized\n401", false},
      {"cap met", {"-H", "X-Key: k", "--data-binary", "0123456789"}, "/small", "10\n200", true},
      {"cap exceeded",
       {"-H", "X-Key: k", "--data-binary", "0123456789a"},
       "/small",
       "http: request body too large\n413",
       false},
      {"cap exceeded, chunked",
       {"-H", "X-Key: k", "-H", "Transfer-Encoding: chunked", "--data-binary", "0123456789a"},
       "/small",
       "http: request body too large\n413",
       false},
      {"default cap",
       {"-H", "X-Key: k", "--data-binary", "@" + big},
       "/any",
       "http: request body too large\n413",
       false},
      {"NUL in the path", {"-H", "X-Key: k"}, "/any%00.ts", "400 Bad Request\n400", false},
  };
  for (std::string proto : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.name);
      int before = reached;
      std::vector<std::string> args = {proto, "-v", "-w", "%{http_code}"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(url(c.path));
      auto r = Curl(*cert_, args);
      EXPECT_TRUE(r.status.ok()) << r.err;
      EXPECT_EQ(r.out, c.want);
      EXPECT_EQ(reached - before, c.reaches ? 1 : 0);
      EXPECT_EQ(r.err.find("100 Continue"), std::string::npos);
    }
  }
}

TEST_F(HardeningTest, SilentClientsAreDropped) {
  start([](ServerOptions& o) {
    o.handshakeTimeout = 200ms;
    o.headerTimeout = 300ms;
  });
  // Nothing after the TCP connect: dropped at the handshake limit.
  int fd = connectTo(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readable(fd, 20s)) << "still open";
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
  // A finished handshake and then no request, on either protocol.
  for (std::string alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    process::SpawnOptions o;
    o.argv = {"openssl",
              "s_client",
              "-quiet",
              "-alpn",
              alpn,
              "-connect",
              fmt::format("127.0.0.1:{}", server_->Port())};
    o.discardStdout = true;
    o.discardStderr = true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto r = process::Capture(ctx, std::move(o));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(ctx.Done()) << "the server kept the silent connection";
    cancel();
  }
}

TEST_F(HardeningTest, SlowLaneNeitherStarvesOthersNorQueuesWithoutBound) {
  router_.Handle(
      "/slow",
      [this](ServerRequest&) {
        gate_.Enter();
        return TextError(200, "slow");
      },
      RouteOptions{0, true});
  router_.Handle("/fast", [](ServerRequest&) { return TextError(200, "fast"); });
  start([](ServerOptions& o) {
    o.slowWorkers = 1;
    o.maxQueued = 0;
  });
  auto running = SpawnCurl(*cert_, {"-H", "X-Key: k", url("/slow")});
  gate_.WaitEntered();
  // The slow lane is busy and may queue nothing: refused at once.
  auto over = Curl(*cert_, {"-H", "X-Key: k", "-w", "%{http_code}", url("/slow")});
  EXPECT_EQ(over.out, "server busy\n503");
  for (std::string proto : {"--http1.1", "--http2"}) {
    auto fast = Curl(*cert_, {proto, "-H", "X-Key: k", url("/fast")});
    EXPECT_EQ(fast.out, "fast\n") << proto;
  }
  gate_.Release();
  std::string line;
  ASSERT_TRUE(ReadLine(running->StdoutFd(), line));
  EXPECT_EQ(line, "slow");
  EXPECT_TRUE(running->Wait().ok());
}

}  // namespace
}  // namespace quorvex::http
