// The node's endpoint as the control plane and an operator meet it: control
// pushes, capability refresh, liveness and previews, over real HTTPS with
// curl and with the project's own client, on HTTP/1.1 and HTTP/2.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/client_curl.h"
#include "node/endpoint.h"
#include "server_test_support.h"

namespace quorvex::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Curl;
using http::testing::Gate;
using http::testing::SpawnCurl;
using testsupport::TempDir;
using testsupport::TestCert;
using testsupport::WriteText;

// Stands in for the agent: keeps what was pushed; capability refreshes wait
// at a gate (or until their request ends).
class FakeAgent : public agent::ControlTarget {
 public:
  std::string NodeID() const override { return "node-7"; }
  void ApplyDesired(const contract::Desired& d) override {
    std::lock_guard lk(mu_);
    applied_.push_back(d);
  }
  // Counts the call as running before it enters the gate, so once WaitEntered(n) returns,
  // refreshing_ already includes those n calls. refreshed_ rises after the gate lets go.
  void RefreshCaps(const base::Context& ctx) override {
    ++refreshing_;
    gate_.Enter();
    (void)ctx;
    --refreshing_;
    ++refreshed_;
  }
  std::vector<contract::Desired> applied() {
    std::lock_guard lk(mu_);
    return applied_;
  }
  // The preview settings of the last document pushed, over the defaults.
  preview::Tunables tunables() {
    std::lock_guard lk(mu_);
    // The last push decides alone: one without settings brings these defaults back, even if an
    // earlier push had changed them. A push with settings replaces all six values as they are, so
    // an empty video_size or a segment_seconds of 0 goes through unchanged.
    preview::Tunables t{true, 120, 4, "640x360", "800k", 2};
    if (!applied_.empty() && applied_.back().settings) {
      const auto& p = applied_.back().settings->preview;
      t = {p.enabled,    p.ttl_seconds,   p.max_concurrent,
           p.video_size, p.video_bitrate, p.segment_seconds};
    }
    return t;
  }

  Gate gate_;
  std::atomic<int> refreshing_{0}, refreshed_{0};

 private:
  std::mutex mu_;
  std::vector<contract::Desired> applied_;
};

// Hands out the same document at each Load, whatever has been pushed. That is why ch1 can still be
// previewed after a push with an empty pipelines list.
class Loader : public preview::DesiredLoader {
 public:
  explicit Loader(contract::Desired d) : d_(std::move(d)) {}
  base::Result<std::optional<contract::Desired>> Load() const override { return d_; }

 private:
  contract::Desired d_;
};

struct Answer {
  int status = 0;
  std::string type, body;
};

// Reads this process's peak resident size from the Linux status text. substr(6) drops the label,
// and stoul skips the blanks and stops before the unit, so a line with 51200 kB gives 51200.
// Without such a line the result is 0.
std::size_t peakRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Starts the node's endpoint inside the test process with a fake agent, a fixed channel list and a
// stub ffmpeg. Tests call start, then mostly go through fetch, which makes the same request with
// either client on either protocol, and check the answer and what the agent recorded.
class NodeEndpointTest : public http::testing::CertSuite {
 protected:
  void SetUp() override {
    // exec makes the shell become sleep, so each preview is a single long-lived child that pgrep
    // can find by its command line. It writes no playlist or segments; tests plant the files they
    // need.
    WriteText(dir_ / "ffmpeg", "#!/bin/sh\nexec sleep 300\n");
    fs::permissions(dir_ / "ffmpeg", fs::perms(0755));
  }

  void TearDown() override {
    // The gate opens first: a refresh still held there, say after a failed assertion, could
    // otherwise keep the endpoint from finishing. agent_ must outlive ne_, which was given its
    // address.
    agent_.gate_.Release();
    cancel_();
    ne_.reset();
  }

  void start(std::optional<std::chrono::milliseconds> handshake = std::nullopt) {
    config::Config cfg;
    cfg.NodeID = "node-7";
    cfg.NodeSecret = "s3cret";
    cfg.FfmpegBin = dir_ / "ffmpeg";
    cfg.PreviewAddr = "127.0.0.1:0";
    cfg.PreviewDir = dir_ / "preview";
    contract::Desired d;
    contract::Pipeline p;
    p.slug = "ch1";
    p.input.kind = "udp_ts";
    p.input.url = "udp://239.1.1.1:5000";
    contract::Pipeline q = p;
    q.slug = "ch2";
    d.pipelines = std::vector<contract::Pipeline>{p, q};
    NodeEndpointInputs in;
    in.agent = &agent_;
    in.loader = std::make_shared<Loader>(d);
    // A callback rather than a value, so that settings pushed after the start are seen when it is
    // called again.
    in.runtime = [this] { return agent_.tunables(); };
    in.certPem = cert_->certPem;
    in.keyPem = cert_->keyPem;
    in.handshakeTimeout = handshake;
    ne_ = StartNodeEndpoint(ctx_, cfg, std::move(in), logger_);
    ASSERT_NE(ne_->endpoint->Port(), 0);
  }

  std::string url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", ne_->endpoint->Port(), path);
  }

  // One request by the named client ("curl" or "client") on one protocol.
  Answer fetch(const std::string& client, bool h2, const std::string& method,
               const std::string& path, const std::string& body = "", bool auth = true) {
    Answer a;
    if (client == "curl") {
      std::string out = dir_ / "body";
      // --path-as-is stops curl from resolving dot segments itself, which the path escape test
      // relies on. The body goes to a file so that stdout holds just the status and type.
      std::vector<std::string> args = {
          h2 ? "--http2" : "--http1.1",  "--path-as-is", "-X", method, "-o", out, "-w",
          "%{http_code} %{content_type}"};
      if (auth) args.insert(args.end(), {"-H", "Authorization: Bearer s3cret"});
      if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
      if (method == "HEAD")
        args = {h2 ? "--http2" : "--http1.1",
                "-I",
                "-o",
                out,
                "-w",
                "%{http_code} %{content_type}",
                "-H",
                "Authorization: Bearer s3cret"};
      args.push_back(url(path));
      auto r = Curl(*cert_, args);
      EXPECT_TRUE(r.status.ok()) << r.err;
      // The type may be missing: a 204 then prints as 204 and a blank, so the blank is at index 3
      // and type becomes empty.
      size_t sp = r.out.find(' ');
      a.status = std::stoi(r.out.substr(0, sp));
      a.type = r.out.substr(sp + 1);
      a.body = method == "HEAD" ? "" : testsupport::ReadText(out);
      return a;
    }
    http::TransportOptions to;
    to.caPEM = cert_->certPem;
    to.http1Only = !h2;
    auto transport = http::NewTransport(to);
    EXPECT_TRUE(transport.has_value());
    http::Client c(*transport);
    auto req = http::NewRequest(method, url(path),
                                body.empty() ? nullptr : std::make_shared<const std::string>(body));
    EXPECT_TRUE(req.has_value());
    if (auth) req->headers.Set("Authorization", "Bearer s3cret");
    auto resp = c.Do(base::Context::Background(), *req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    // The failed expectation above does not leave the function; without this return the empty
    // result would be read next. The caller then sees status 0.
    if (!resp) return a;
    EXPECT_EQ(resp->proto, h2 ? "HTTP/2" : "HTTP/1.1");
    a.status = resp->status;
    a.type = std::string(resp->headers.Get("Content-Type").value_or(""));
    a.body = resp->body;
    return a;
  }

  TempDir dir_;
  FakeAgent agent_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  base::Logger logger_{"t ", [](std::string_view) {},
                       [] { return std::chrono::system_clock::time_point(); }};
  std::unique_ptr<NodeEndpoint> ne_;
};

TEST_F(NodeEndpointTest, RouteTablesOverBothProtocolsAndBothClients) {
  start();
  agent_.gate_.Release();  // refreshes return at once here
  WriteText(dir_ / "pl.m3u8", "#EXTM3U\n");
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string method, path, body;
    int status;
    std::string type, want;
  };
  // The list runs in order against one endpoint, four times over. The playlist is asked for before
  // ch1 is started, hence 404, and ch1 is deleted near the end so that the next pass begins alike.
  // Text after a complete JSON document is accepted, while a document cut short is refused. An
  // empty type means that the type is not compared.
  const std::vector<Case> cases = {
      {"GET", "/control/desired", "", 405, plain, "method not allowed\n"},
      {"POST", "/control/desired", "{}", 204, "", ""},
      {"POST", "/control/desired", R"({"node_id":"other","pipelines":[]} trailing)", 204, "", ""},
      {"POST", "/control/desired", R"({"node_id":"x","pipel)", 400, plain, "bad desired payload\n"},
      {"POST", "/control/desired", R"({"pipelines":"no"})", 400, plain, "bad desired payload\n"},
      {"PUT", "/control/desired", "", 405, plain, "method not allowed\n"},
      {"GET", "/control/caps-refresh", "", 405, plain, "method not allowed\n"},
      {"POST", "/control/caps-refresh", "", 204, "", ""},
      {"GET", "/control/health", "", 200, "application/json",
       "{\"node_id\":\"node-7\",\"status\":\"ok\"}\n"},
      {"POST", "/control/health", "", 200, "application/json",
       "{\"node_id\":\"node-7\",\"status\":\"ok\"}\n"},
      {"GET", "/control/health/", "", 404, plain, "404 page not found\n"},
      {"GET", "/nothing", "", 404, plain, "404 page not found\n"},
      {"POST", "/preview/", "", 400, plain, "missing slug\n"},
      {"GET", "/preview/ch1", "", 405, plain, "method not allowed\n"},
      {"POST", "/preview/ch1/", "", 405, plain, "method not allowed\n"},
      {"POST", "/preview/ghost", "", 400, plain, "channel ghost not on this node\n"},
      {"GET", "/preview/ch1/index.m3u8", "", 404, plain, "404 page not found\n"},
      {"POST", "/preview/ch1", "", 202, "", ""},
      {"DELETE", "/preview/ch1", "", 204, "", ""},
      {"DELETE", "/preview/never", "", 204, "", ""},
  };
  int pushes = 0;
  for (std::string client : {"curl", "client"}) {
    for (bool h2 : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} h2={} {} {} {}", client, h2, c.method, c.path, c.body));
        Answer a = fetch(client, h2, c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.want);
        if (!c.type.empty()) {
          EXPECT_EQ(a.type, c.type);
        }
        if (c.path == "/control/desired" && c.status == 204) ++pushes;
      }
      // A planted playlist is served with its type and cache rule.
      ASSERT_EQ(fetch(client, h2, "POST", "/preview/ch2").status, 202);
      fs::copy_file(dir_ / "pl.m3u8", dir_ / "preview/ch2/index.m3u8",
                    fs::copy_options::overwrite_existing);
      Answer pl = fetch(client, h2, "GET", "/preview/ch2/index.m3u8");
      EXPECT_EQ(pl.status, 200);
      EXPECT_EQ(pl.type, "application/vnd.apple.mpegurl");
      EXPECT_EQ(pl.body, "#EXTM3U\n");
      EXPECT_EQ(fetch(client, h2, "DELETE", "/preview/ch2").status, 204);
    }
  }
  auto applied = agent_.applied();
  // Two accepted pushes per pass in four passes make 8. The size is asserted before element 1 is
  // read, which is the second push of the first pass, the one naming node other.
  ASSERT_EQ(applied.size(), static_cast<size_t>(pushes));
  EXPECT_EQ(applied[1].node_id, "other");  // not compared with the node's own id
  EXPECT_EQ(agent_.refreshed_, 4);
}

TEST_F(NodeEndpointTest, PathEscapesNeverReachAFileOutsideTheSession) {
  start();
  ASSERT_EQ(fetch("curl", true, "POST", "/preview/ch1").status, 202);
  WriteText(dir_ / "secret", "TOP-SECRET-CONTENT");
  // Planted after the POST, since that request creates the session directory the link is placed
  // in.
  fs::create_symlink(dir_ / "secret", dir_ / "preview/ch1/leak.ts");
  struct Case {
    std::string path;
    int status;
  };
  // From /preview/ch1/ two steps up lead to the root, so the clean form of the first three paths
  // is /secret, which has no route.
  const Case cases[] = {
      {"/preview/ch1/../../secret", 301},      // redirected to its clean form
      {"/preview/ch1/..%2F..%2Fsecret", 301},  // encoded slashes are slashes
      {"/preview/ch1/%2e%2e/%2e%2e/secret", 301},
      {"/preview/ch1/a%00.ts", 400},
      {"/preview/ch1/leak.ts", 404},  // planted symlink
  };
  for (std::string client : {"curl", "client"}) {
    for (bool h2 : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} h2={} {}", client, h2, c.path));
        Answer a = fetch(client, h2, "GET", c.path);
        // libcurl itself removes dot steps before sending, so the project's
        // client asks for "/secret" and gets 404; curl sends them as given.
        if (client == "curl" || c.status != 301) {
          EXPECT_EQ(a.status, c.status);
        } else {
          EXPECT_EQ(a.status, 404);
        }
        EXPECT_EQ(a.body.find("TOP-SECRET"), std::string::npos);
      }
    }
  }
}

TEST_F(NodeEndpointTest, UnauthenticatedHugeBodyIsNotBuffered) {
  start();
  std::string big = dir_ / "big";
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, '{');
    for (int i = 0; i < 50; ++i)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  for (std::string proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Reset the peak so that this request alone is measured.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    std::size_t before = peakRSSKiB();
    // The empty Expect header stops curl from asking for a go-ahead, so it sends the body without
    // waiting for the server's consent. The endpoint lives in this process, so a buffered body
    // would show in the peak.
    auto r =
        Curl(*cert_, {proto, "-H", "Expect:", "-H", "Content-Type: application/json",
                      "--data-binary", "@" + big, "-w", "%{http_code}", url("/control/desired")});
    EXPECT_EQ(r.out, "unauthorized\n401") << r.err;
    std::size_t grown = peakRSSKiB() - before;
    // 16 * 1024 KiB is 16 MiB, well under the 50 MiB file: holding the whole body would exceed the
    // bound, while small connection buffers fit.
    EXPECT_LT(grown, 16u * 1024) << "peak grew by " << grown << " KiB";
  }
  EXPECT_TRUE(agent_.applied().empty());
}

// Connects over plain TCP and sends nothing, so the TLS handshake never begins and the 300 ms
// limit has to end the connection.
TEST_F(NodeEndpointTest, SilentClientIsDroppedAfterTheHandshakeLimit) {
  start(300ms);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ne_->endpoint->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  pollfd p{fd, POLLIN, 0};
  // poll also wakes on a close, so 1 means the server acted. The 20 s is just a ceiling, far above
  // the limit tested.
  EXPECT_EQ(::poll(&p, 1, 20'000), 1) << "the connection stayed open";
  char c;
  // 0 is an orderly close and -1 a reset; both count as dropped, whereas a byte would mean the
  // server had sent data.
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST_F(NodeEndpointTest, LivenessAnswersWhileFourRefreshesRun) {
  start();
  std::vector<std::unique_ptr<process::Subprocess>> refreshes;
  for (int i = 0; i < 4; ++i) {
    auto p = SpawnCurl(*cert_, {i % 2 ? "--http2" : "--http1.1", "-X", "POST", "-H",
                                "Authorization: Bearer s3cret", "-w", "%{http_code}",
                                url("/control/caps-refresh")});
    ASSERT_NE(p, nullptr);
    refreshes.push_back(std::move(p));
  }
  // Timing starts once all four are held at the gate; earlier, the health request might have run
  // ahead of them.
  agent_.gate_.WaitEntered(4);
  for (std::string proto : {"--http1.1", "--http2"}) {
    // Server time: from the request sent to the first byte of the answer.
    auto r = Curl(
        *cert_, {proto, "-H", "Authorization: Bearer s3cret", "-o", "/dev/null", "-w",
                 "%{http_code} %{time_pretransfer} %{time_starttransfer}", url("/control/health")});
    ASSERT_TRUE(r.status.ok()) << r.err;
    double pre = 0, first = 0;
    int code = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lf %lf", &code, &pre, &first), 3) << r.out;
    EXPECT_EQ(code, 200);
    // pretransfer includes the connect and the TLS handshake, so the difference leaves the
    // server's answer time, which must stay below 100 ms.
    EXPECT_LT(first - pre, 0.1) << proto << " answered in " << (first - pre) << " s";
    // Still 4 after the answer, so no refresh had finished and liveness did not wait for one.
    EXPECT_EQ(agent_.refreshing_, 4);
  }
  agent_.gate_.Release();
  for (auto& p : refreshes) {
    std::string line;
    http::testing::ReadLine(p->StdoutFd(), line);
    EXPECT_EQ(line, "204");
    EXPECT_TRUE(p->Wait().ok());
  }
}

TEST_F(NodeEndpointTest, PushedPreviewSettingsApplyAtTheNextRequest) {
  start();
  // fmt turns doubled braces into single ones and prints the bool as true or false, which is valid
  // JSON.
  auto push = [&](bool enabled, int max) {
    return fetch("curl", true, "POST", "/control/desired",
                 fmt::format(R"({{"settings":{{"preview":{{"enabled":{},"ttl_seconds":60,)"
                             R"("max_concurrent":{},"video_size":"","video_bitrate":"",)"
                             R"("segment_seconds":0}}}}}})",
                             enabled, max))
        .status;
  };
  ASSERT_EQ(push(false, 4), 204);
  Answer a = fetch("curl", true, "POST", "/preview/ch1");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "preview disabled on this node\n");
  // With a limit of 1, ch1 takes the one place and ch2 gets 429. Raising the limit to 2 then
  // admits ch2 beside ch1, without a restart.
  ASSERT_EQ(push(true, 1), 204);
  EXPECT_EQ(fetch("curl", true, "POST", "/preview/ch1").status, 202);
  a = fetch("curl", false, "POST", "/preview/ch2");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body,
            "preview: concurrent preview limit reached \xe2\x80\x94 close another preview first\n");
  ASSERT_EQ(push(true, 2), 204);
  EXPECT_EQ(fetch("curl", false, "POST", "/preview/ch2").status, 202);
}

// The run's end (the agent's SIGTERM) ends every preview process and
// removes its directory.
TEST_F(NodeEndpointTest, RunEndStopsPreviews) {
  start();
  ASSERT_EQ(fetch("curl", true, "POST", "/preview/ch1").status, 202);
  ASSERT_TRUE(fs::exists(dir_ / "preview/ch1"));
  cancel_();
  // The checks below follow at once with no polling, so processes and directories must be gone by
  // the time the destructor returns.
  ne_.reset();
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch1"));
  // No "sleep 300" of ours is left: the stand-in's children are gone.
  process::SpawnOptions o;
  // -f matches the whole command line and -P limits the search to children of this process, so a
  // sleep started by another test binary does not count.
  o.argv = {"pgrep", "-f", "-P", std::to_string(::getpid()), "sleep 300"};
  auto r = process::Capture(base::Context::Background(), std::move(o));
  // pgrep exits with 1 when nothing matches, so the test goes by the empty output and does not
  // look at the exit status.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");
}

}  // namespace
}  // namespace quorvex::node
