// The HTTPS server driven by curl, an independent client, over loopback.
#include "http/server.h"

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "server_test_support.h"

namespace quorvex::http {
namespace {

using testing::Curl;
using testing::Gate;
using testing::ReadLine;
using testing::SpawnCurl;
using testing::TempDir;

// Routes are registered in SetUp, before a server exists; each test then starts one over router_
// with start() or startWith(). Handlers report back through the gates and the two atomics, which
// they share with the test's own thread. Tests that loop over both protocols register a route
// again with a gate of their own, because a Gate stays open once released.
class ServerTest : public testing::ServerSuite {
 protected:
  void SetUp() override {
    router_.Handle("/echo", [this](ServerRequest& r) {
      ServerResponse resp;
      resp.headers.Set("Content-Type", "text/plain");
      resp.headers.Set("X-Proto", std::to_string(r.protoMajor));
      // The brackets show where the body starts and ends, and "-" stands for a missing X-Test
      // header. A bare GET therefore yields "GET /echo  - []", with two blanks around the empty
      // query.
      resp.body = fmt::format("{} {} {} {} [{}]", r.method, r.path, r.rawQuery,
                              r.headers.Get("X-Test").value_or("-"), r.body);
      // Counts requests that reached /echo, so a test can tell a refused handshake from a served
      // request.
      ++served_;
      return resp;
    });
    router_.Handle("/fast", [this](ServerRequest& r) {
      ServerResponse resp;
      // The client's address and port in the body let a test see whether two answers travelled
      // over one connection.
      resp.body = "fast " + r.remoteAddr + "\n";
      return resp;
    });
    router_.Handle("/slow", [this](ServerRequest& r) {
      gate_.Enter();
      ServerResponse resp;
      resp.body = "slow " + r.remoteAddr + "\n";
      return resp;
    });
    router_.Handle("/until-cancel", [this](ServerRequest& r) {
      cancelGate_.Enter();
      // Reached only once cancelGate_ is open: a test that wants the handler waiting on its
      // context must release that gate first.
      r.ctx.Wait();
      cancelled_ = true;
      return TextError(503, "gone");
    });
    router_.Handle("/files/", [this](ServerRequest& r) {
      // Drops the 7 characters of "/files/", so "/files/big.bin" is read from files_ / "big.bin".
      return ServeFile(files_ / r.path.substr(7), "application/octet-stream");
    });
  }

  // The gates must open before the server goes, since its destructor joins the handlers and one
  // still held in Enter would never return. The reset is needed here because server_ belongs to
  // the base class and would otherwise outlive the gates, atomics and directory that the handlers
  // use.
  void TearDown() override {
    gate_.Release();
    cancelGate_.Release();
    server_.reset();
  }

  void start() { startWith(options("127.0.0.1:0")); }

  TempDir files_;
  Gate gate_, cancelGate_;
  std::atomic<int> served_{0};
  std::atomic<bool> cancelled_{false};
};

TEST_F(ServerTest, BothProtocolsNegotiatedByALPN) {
  start();
  struct Case {
    std::string flag, version;
  };
  for (const Case& c : {Case{"--http2", "2"}, Case{"--http1.1", "1.1"}}) {
    SCOPED_TRACE(c.flag);
    // Long enough for curl to send Expect: 100-continue on 1.1; the blank
    // after the header value is not part of it on either protocol.
    std::string body(3000, 'b');
    auto r = Curl(*cert_, {c.flag, "-H", "X-Test: yes ", "--data-binary", body, "-w",
                           "\n%{http_code} %{http_version}", url("/echo?a=1&b=%20")});
    ASSERT_TRUE(r.status.ok()) << r.err;
    // The query comes back as sent, with %20 not decoded, while the header value has lost its
    // trailing blank.
    EXPECT_EQ(r.out, fmt::format("POST /echo a=1&b=%20 yes [{}]\n200 {}", body, c.version));
  }
  // Plain GETs on a reused HTTP/1.1 connection.
  auto r = Curl(*cert_, {"--http1.1", "-w", "%{num_connects}\n", url("/echo"), url("/echo")});
  // num_connects is the number of new connections a transfer needed: 1 for the first URL, 0 for
  // the second, which proves the reuse.
  ASSERT_TRUE(r.status.ok()) << r.err;
  EXPECT_EQ(r.out, "GET /echo  - []1\nGET /echo  - []0\n");
}

TEST_F(ServerTest, TLS11IsRefused) {
  start();
  // curl limited to TLS 1.1, with its security level lowered so that its
  // library lets it offer that version at all.
  const std::vector<std::string> tls11 = {"-v",  "--tlsv1.1", "--tls-max",
                                          "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"};
  // First prove that this client really speaks TLS 1.1: a server that
  // allows it accepts the connection.
  process::SpawnOptions so;
  so.argv = {"openssl",
             "s_server",
             "-accept",
             "127.0.0.1:0",
             "-naccept",
             "1",
             "-cert",
             cert_->certPath,
             "-key",
             keyPath(),
             "-tls1_1",
             "-cipher",
             "DEFAULT@SECLEVEL=0",
             "-www"};
  // openssl picks a free port, because it is told port 0, and announces it on stdout, so that
  // stream has to be piped.
  so.pipeStdout = true;
  so.discardStderr = true;
  auto legacy = process::Subprocess::Start(base::Context::Background(), std::move(so));
  ASSERT_TRUE(legacy.has_value());
  std::string line, port;
  // If openssl exits without announcing a port, ReadLine reports end of file, the loop ends and
  // the check on port fails instead of hanging.
  while (ReadLine((*legacy)->StdoutFd(), line)) {
    if (line.starts_with("ACCEPT ")) {  // "ACCEPT 127.0.0.1:<port>"
      port = line.substr(line.rfind(':') + 1);
      break;
    }
  }
  ASSERT_FALSE(port.empty());
  std::vector<std::string> args = tls11;
  args.push_back(fmt::format("https://localhost:{}/", port));
  auto proof = Curl(*cert_, args);
  ASSERT_TRUE(proof.status.ok()) << proof.err;
  // curl's -v report goes to stderr, so the negotiated version is looked for in err, not in out.
  ASSERT_NE(proof.err.find("SSL connection using TLSv1.1"), std::string::npos) << proof.err;

  // The same client is turned away by our server, before any request.
  args = tls11;
  args.push_back(url("/echo"));
  auto old = Curl(*cert_, args);
  EXPECT_FALSE(old.status.ok());
  EXPECT_EQ(old.out, "");
  EXPECT_EQ(old.err.find("SSL connection using"), std::string::npos) << old.err;
  // While one allowed TLS 1.2 gets through.
  args = tls11;
  // Index 3 is the value that follows --tls-max. --tlsv1.1 only sets the minimum, so the client
  // now offers 1.1 up to 1.2. Reordering the tls11 list would break this index.
  args[3] = "1.2";
  args.push_back(url("/echo"));
  auto ok = Curl(*cert_, args);
  EXPECT_TRUE(ok.status.ok()) << ok.err;
  EXPECT_NE(ok.err.find("SSL connection using TLSv1.2"), std::string::npos) << ok.err;
  // Only the TLS 1.2 request counts: the proof went to openssl, and the refused client never got
  // as far as a handler.
  EXPECT_EQ(served_.load(), 1);
}

TEST_F(ServerTest, NotFoundAndRedirectOverTheWire) {
  start();
  // Without --path-as-is curl would resolve "/a/../" itself and the server would never see it. The
  // redirect cleans the path but keeps the trailing slash and the query.
  auto r = Curl(*cert_, {"--http2", "-i", "--path-as-is", url("/a/../echo/?x=1")});
  ASSERT_TRUE(r.status.ok()) << r.err;
  EXPECT_NE(r.out.find("HTTP/2 301"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("location: /echo/?x=1\r\n"), std::string::npos) << r.out;

  r = Curl(*cert_, {"--http1.1", "-w", "\n%{http_code} %{content_type}", url("/nope")});
  ASSERT_TRUE(r.status.ok()) << r.err;
  // The body ends in its own line feed and the -w text starts with another, hence the empty line
  // between them.
  EXPECT_EQ(r.out, "404 page not found\n\n404 text/plain; charset=utf-8");
}

// A handler blocked on the gate holds up neither another connection nor
// another stream of its own HTTP/2 connection.
TEST_F(ServerTest, BlockedHandlerDelaysNoOtherConnection) {
  start();
  for (std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    // A new gate for each protocol, since one released in the first pass would no longer hold the
    // second. The handler shares ownership because it stays in the router after this pass ends.
    auto gate = std::make_shared<Gate>();
    router_.Handle("/slow", [gate](ServerRequest&) {
      gate->Enter();
      return TextError(200, "slow");
    });
    auto slow = SpawnCurl(*cert_, {proto, url("/slow")});
    gate->WaitEntered();
    auto fast = Curl(*cert_, {proto, url("/fast")});
    // EXPECT rather than ASSERT, so that a failure still gets to the Release below. TearDown opens
    // only the fixture's gates, and a handler held on this one would block the server's join.
    EXPECT_TRUE(fast.status.ok()) << fast.err;
    EXPECT_TRUE(fast.out.starts_with("fast ")) << fast.out;
    std::string line;
    gate->Release();
    ASSERT_TRUE(ReadLine(slow->StdoutFd(), line));
    EXPECT_EQ(line, "slow");
    EXPECT_TRUE(slow->Wait().ok());
  }
}

TEST_F(ServerTest, BlockedStreamDelaysNoOtherStreamOfTheSameConnection) {
  start();
  // Each body ends its own line; curl buffers its -w output until exit.
  auto curl = SpawnCurl(*cert_, {"--http2", "--parallel", url("/slow"), url("/fast")});
  gate_.WaitEntered();
  // The fast answer arrives while the slow handler is still held.
  std::string first, second;
  // Were the fast stream stuck behind the slow one, this read would block, as gate_ is opened only
  // afterwards.
  ASSERT_TRUE(ReadLine(curl->StdoutFd(), first));
  ASSERT_TRUE(first.starts_with("fast ")) << first;
  gate_.Release();
  ASSERT_TRUE(ReadLine(curl->StdoutFd(), second));
  ASSERT_TRUE(second.starts_with("slow ")) << second;
  EXPECT_TRUE(curl->Wait().ok());
  // Same client address and port: one connection carried both streams.
  EXPECT_EQ(first.substr(5), second.substr(5));
}

TEST_F(ServerTest, LargeFileArrivesWhole) {
  start();
  std::string data(40 << 20, '\0');
  // The fixed seed gives the same bytes on every run, and random content makes a lost, repeated or
  // swapped block show up, which zeros would hide.
  std::mt19937_64 rng(42);
  // 40 << 20 is a multiple of 8, so the loop fills the data to its last byte.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  testsupport::WriteText(files_ / "big.bin", data);
  for (std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    std::string out = files_ / "out.bin";
    // With -o the body goes to the file, leaving only the -w text in r.out.
    auto r = Curl(*cert_, {proto, "-o", out, "-w", "%{http_code} %{http_version} %{size_download}",
                           url("/files/big.bin")});
    ASSERT_TRUE(r.status.ok()) << r.err;
    EXPECT_EQ(r.out, fmt::format("200 {} {}", proto == "--http2" ? "2" : "1.1", data.size()));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both 40 MiB strings.
    EXPECT_TRUE(testsupport::ReadText(out) == data);
  }
}

TEST_F(ServerTest, FileRangesAndConditionalsOverTheWire) {
  start();
  testsupport::WriteText(files_ / "f.ts", "0123456789");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // body, then status
  };
  // Each byte of the file is its own offset, so the wanted body shows which range was sent: 2-4
  // includes both ends, -3 means the last three, and 10- starts just past the end. The file was
  // written a moment ago, so it is unchanged since 2100 (304, no body) but changed since 1970.
  const Case cases[] = {
      {{"-r", "2-4"}, "234 206"},
      {{"-r", "-3"}, "789 206"},
      {{"-r", "10-"}, "invalid range: failed to overlap\n 416"},
      {{"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, " 304"},
      {{"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT"}, "0123456789 200"},
  };
  for (std::string proto : {"--http2", "--http1.1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.args.back());
      std::vector<std::string> args = {proto, "-w", " %{http_code}"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(url("/files/f.ts"));
      auto r = Curl(*cert_, args);
      ASSERT_TRUE(r.status.ok()) << r.err;
      EXPECT_EQ(r.out, c.want);
    }
  }
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequest) {
  start();
  for (std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    auto entered = std::make_shared<Gate>();
    entered->Release();  // Enter only counts; the handler then waits on its context
    // One promise per pass, because a promise can be fulfilled only once.
    auto seen = std::make_shared<std::promise<void>>();
    router_.Handle("/until-cancel", [entered, seen](ServerRequest& r) {
      entered->Enter();
      r.ctx.Wait();
      seen->set_value();
      return TextError(503, "gone");
    });
    auto curl = SpawnCurl(*cert_, {proto, url("/until-cancel")});
    // Killing curl before its request reached the handler would leave nothing to cancel, and seen
    // would never be set.
    entered->WaitEntered();
    curl->Kill();
    curl->Wait();
    // Bounded only so that a broken build fails instead of hanging.
    EXPECT_EQ(seen->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST_F(ServerTest, ShutdownFinishesInFlightAndRefusesNew) {
  for (std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    auto gate = std::make_shared<Gate>();
    router_.Handle("/slow", [gate](ServerRequest& r) {
      gate->Enter();
      return TextError(200, "slow " + r.remoteAddr);
    });
    // Started inside the loop because a server that was shut down takes no more connections; each
    // protocol needs a new one.
    start();
    auto slow = SpawnCurl(*cert_, {proto, "-w", " %{http_code}", url("/slow")});
    gate->WaitEntered();
    std::atomic<bool> done{false};
    base::Status st;
    // Shutdown blocks until the held request is finished, so it needs its own thread while the
    // test goes on. st is read only after the join.
    std::jthread shut([&] {
      st = server_->Shutdown(base::Context::Background());
      done = true;
    });
    // New connections are refused once shutdown has begun; until then one
    // may still slip in and be served, which is fine.
    int attempts = 0;
    for (; attempts < 200; ++attempts) {
      auto r = Curl(*cert_, {proto, url("/fast")});
      if (!r.status.ok()) break;
    }
    EXPECT_LT(attempts, 200);
    // The context has no deadline, so Shutdown can't have returned while the slow handler is still
    // held.
    EXPECT_FALSE(done);
    gate->Release();
    std::string line, status;
    ASSERT_TRUE(ReadLine(slow->StdoutFd(), line));
    EXPECT_TRUE(line.starts_with("slow ")) << line;
    // The body's line feed ends the first line. The -w text has none, and ReadLine returns such a
    // last piece at end of file.
    ASSERT_TRUE(ReadLine(slow->StdoutFd(), status));
    EXPECT_EQ(status, " 200");
    EXPECT_TRUE(slow->Wait().ok());
    shut.join();
    EXPECT_TRUE(st.has_value());
    server_.reset();
  }
}

TEST_F(ServerTest, ShutdownGivesUpAfterItsDeadlineAndCancelsHandlers) {
  start();
  // Opened in advance, so Enter merely counts the handler and lets it go on to wait for its
  // context.
  cancelGate_.Release();
  auto curl = SpawnCurl(*cert_, {"--http2", url("/until-cancel")});
  cancelGate_.WaitEntered();
  // The handler doesn't finish by itself, so these 50 ms are bound to run out.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  base::Status st = server_->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded()));
  server_.reset();  // joins: returns once the handler has seen its context end
  EXPECT_TRUE(cancelled_);
  EXPECT_FALSE(curl->Wait().ok());
}

TEST_F(ServerTest, ListenErrors) {
  start();
  // The fixture's server still holds the port. The failed starts below never touch server_, so
  // TearDown has just that one to end.
  auto taken = Server::Start(options(fmt::format("127.0.0.1:{}", server_->Port())));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", server_->Port()));
  // The certificate stays valid; only the key is replaced by text that is no PEM.
  auto badKey = Server::Start(options("127.0.0.1:0", "x"));
  ASSERT_FALSE(badKey.has_value());
  EXPECT_TRUE(badKey.error().message().starts_with("tls: ")) << badKey.error().message();
  auto badAddr = Server::Start(options("9180"));
  ASSERT_FALSE(badAddr.has_value());
  EXPECT_EQ(badAddr.error().message(), "listen tcp 9180: address 9180: missing port in address");
}

TEST_F(ServerTest, AllAddressesForm) {
  // An empty host listens on all addresses, and port 0 lets the kernel choose; url() then asks
  // server_ for the real port.
  auto s = Server::Start(options(":0"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server_ = std::move(*s);
  auto r = Curl(*cert_, {"--http2", url("/echo")});
  EXPECT_TRUE(r.status.ok()) << r.err;
  EXPECT_EQ(r.out, "GET /echo  - []");
}

}  // namespace
}  // namespace quorvex::http
