// The client against the node's own HTTPS server, which offers HTTP/2.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "http/client.h"
#include "http/client_curl.h"
#include "http/server.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::http {
namespace {

// Each test gets its own server, on a port the system picks, and a client that trusts just the CA
// behind the server's leaf. Declaration order matters: leaf is signed with &ca, so ca comes first,
// and stalled is declared before server so that it outlives the handler that writes it.
class H2 : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.certPem = leaf.certPEM;
    o.keyPem = leaf.keyPEM;
    // Any path but /stall is echoed as method, path and body with single spaces between, so a GET
    // without a body yields "GET /after " with a trailing space.
    o.handler = [this](ServerRequest& r) {
      ServerResponse resp;
      if (r.path == "/stall") {
        // Set before the sleep, so a test that sees the flag knows its request has reached the
        // handler.
        stalled.store(true);
        r.ctx.SleepFor(std::chrono::seconds(30));
        return resp;
      }
      resp.headers.Set("X-Proto", std::to_string(r.protoMajor));
      resp.body = r.method + " " + r.path + " " + r.body;
      return resp;
    };
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    TransportOptions t;
    t.caPEM = ca.certPEM;
    auto tr = NewTransport(t);
    ASSERT_TRUE(tr.has_value());
    client = std::make_unique<Client>(*tr);
  }

  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", server->Port(), path);
  }

  testsupport::KeyPair ca = testsupport::MakeCert("h2 ca", nullptr);
  testsupport::KeyPair leaf = testsupport::MakeCert("node", &ca, "IP:127.0.0.1");
  std::atomic<bool> stalled{false};
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
};

TEST_F(H2, NegotiatesHTTP2AndCarriesBodies) {
  auto req = NewRequest("POST", url("/echo"), std::make_shared<const std::string>("payload"));
  ASSERT_TRUE(req.has_value());
  auto r = client->Do(base::Context::Background(), *req, 1024);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The version is checked from both ends: proto is what the client reports, X-Proto what the
  // server saw.
  EXPECT_EQ(r->proto, "HTTP/2");
  EXPECT_EQ(r->headers.Get("x-proto"), "2");
  EXPECT_EQ(r->body, "POST /echo payload");
}

TEST_F(H2, CancelResetsOnlyItsOwnStream) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies cancel, because before C++20 a lambda could not capture a structured
  // binding by name.
  std::thread canceller([&, cancel = cancel] {
    while (!stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto start = base::Clock::now();
  auto r = client->Do(ctx, *NewRequest("GET", url("/stall")), 1024);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  // Five seconds is well below the handler's 30-second sleep, so a client that waited for the
  // answer would fail here.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  // The shared connection carries on.
  auto again = client->Do(base::Context::Background(), *NewRequest("GET", url("/after")), 1024);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "GET /after ");
}

TEST_F(H2, ConcurrentStreamsFromManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto req = NewRequest("GET", url(fmt::format("/s{}/{}", t, i)));
        auto r = client->Do(base::Context::Background(), *req, 1024);
        // The paths differ per thread and round, so an answer delivered to the wrong stream is not
        // counted; 6 threads with 10 requests each must give 60.
        if (r && r->proto == "HTTP/2" && r->body == fmt::format("GET /s{}/{} ", t, i)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 60);
}

}  // namespace
}  // namespace quorvex::http
