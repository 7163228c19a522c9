/*
 * Runs the client against local test servers and checks both the result of each call and, where it
 * matters, what the server recorded. Most tests follow one path: a server is started with a reply
 * function and perhaps a certificate, a client is built on a transport that pins a CA, and a
 * request goes through Do, or through Stream when the body is taken in chunks. The certificates
 * are shared by the whole process, while servers and clients are local to a test. Cancellation
 * tests wait for a sign from the server before they cancel, so that the call is known to be under
 * way. Tests that change environment variables do so before building the client and unset them
 * afterwards.
 */
#include "http/client.h"

// Replies and cases are written with designated initializers that leave
// members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/context.h"
#include "http/client_curl.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::KeyPair;
using testsupport::ServerReply;
using testsupport::TestServer;

// Trust and host name can fail separately: otherLeaf has the right names but another issuer,
// wrongName the right issuer but another name. Members are initialized in declaration order, so
// each CA must stay above the leaves signed with it.
struct Certs {
  KeyPair ca = testsupport::MakeCert("pin ca", nullptr);
  KeyPair leaf = testsupport::MakeCert("node cp", &ca, "DNS:localhost,IP:127.0.0.1");
  KeyPair otherCA = testsupport::MakeCert("other ca", nullptr);
  KeyPair otherLeaf = testsupport::MakeCert("other cp", &otherCA, "DNS:localhost,IP:127.0.0.1");
  KeyPair wrongName = testsupport::MakeCert("elsewhere", &ca, "DNS:elsewhere.example");
};

// Built on first use and kept until the process ends, so tests may hold pointers and references
// into it, such as &certs().leaf.
const Certs& certs() {
  static const Certs c;
  return c;
}

// A bufferLimit of 0 keeps the default from TransportOptions. The check is an EXPECT because
// ASSERT macros work only in functions that return void.
std::shared_ptr<RoundTripper> transport(const std::string& caPEM, std::size_t bufferLimit = 0) {
  TransportOptions o;
  o.caPEM = ValidPEMCertificates(caPEM);
  if (bufferLimit != 0) o.bufferLimit = bufferLimit;
  auto t = NewTransport(o);
  EXPECT_TRUE(t.has_value());
  return *t;
}

Request get(const std::string& url) {
  auto r = NewRequest("GET", url);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

// Echoes the target, so a test can tell which request an answer belongs to, also after a redirect.
ServerReply hello(const testsupport::ServerRequest& r) {
  return {.status = 200, .body = "hello " + r.target, .headers = {{"X-Test", "yes"}}};
}

TEST(ClientTLS, TrustsExactlyThePinnedCA) {
  // The other CA is trusted through OpenSSL's environment; the pin must
  // still be the only trust.
  testsupport::TempDir dir;
  // The directory holds the other CA's certificate and is named through both variables, before any
  // transport is created.
  std::string other = dir.Write("other.pem", certs().otherCA.certPEM);
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);

  struct Case {
    const char* name;
    // References are enough here: they bind to the certificates in certs(), which outlive the
    // table.
    const KeyPair& serverCert;
    const std::string& pin;
    bool ok;
  } cases[] = {
      {"pinned CA", certs().leaf, certs().ca.certPEM, true},
      {"other CA", certs().otherLeaf, certs().ca.certPEM, false},
      {"host name not in certificate", certs().wrongName, certs().ca.certPEM, false},
      {"other CA pinned", certs().otherLeaf, certs().otherCA.certPEM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client per case, so no connection or trust carries over from the case
    // before.
    TestServer srv(hello, &c.serverCert);
    Client client(transport(c.pin));
    auto r = client.Do(base::Context::Background(), get(srv.URL("/x")), 1024);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello /x");
      EXPECT_EQ(r->headers.Get("x-test"), "yes");
      EXPECT_EQ(r->proto, "HTTP/1.1");
      // HTTP/2 is offered first; this server only speaks HTTP/1.1.
      EXPECT_EQ(srv.OfferedALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().message(), StartsWith("Get \"" + srv.URL("/x") + "\": "));
      // A rejected certificate must stop the call during the handshake, before any request is
      // sent.
      EXPECT_TRUE(srv.Requests().empty());
    }
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(ClientTLS, ValidPEMCertificatesKeepsOnlyCertificates) {
  const std::string& ca = certs().ca.certPEM;
  EXPECT_EQ(ValidPEMCertificates(ca), ca);
  EXPECT_EQ(ValidPEMCertificates(certs().ca.keyPEM), "");
  EXPECT_EQ(ValidPEMCertificates("not pem at all"), "");
  // The key and the junk line are dropped, and the certificate after them comes out byte for byte.
  EXPECT_EQ(ValidPEMCertificates(certs().ca.keyPEM + "junk\n" + ca), ca);
  // Correct markers are not enough: what stands between them must itself be a certificate.
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ValidPEMCertificates(broken), "");
  // Several certificates are all kept, in their given order.
  EXPECT_EQ(ValidPEMCertificates(ca + certs().otherCA.certPEM), ca + certs().otherCA.certPEM);
}

TEST(Client, ReusesConnectionsAndFollowsRedirects) {
  TestServer srv(
      [](const testsupport::ServerRequest& r) -> ServerReply {
        if (r.target == "/old") return {.status = 302, .headers = {{"Location", "/new"}}};
        return hello(r);
      },
      &certs().leaf);
  Client client(transport(certs().ca.certPEM));
  for (int i = 0; i < 4; ++i) {
    auto r = client.Do(base::Context::Background(), get(srv.URL("/a")), 100);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  auto r = client.Do(base::Context::Background(), get(srv.URL("/old")), 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello /new");
  // Six requests reach the server, four for /a, then /old and the /new it redirects to, and all
  // must share one connection.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Client, SendsMethodHeadersAndBodyAsGiven) {
  TestServer srv([](const testsupport::ServerRequest&) { return ServerReply{.status = 201}; },
                 nullptr);
  Client client(transport(""));
  // 2 MiB, large enough to show how the client treats big uploads; see the Expect check below.
  std::string big(2 << 20, 'x');
  struct Case {
    const char* method;
    std::string body;
  } cases[] = {{"POST", R"({"a":1})"}, {"POST", big}, {"POST", ""}, {"PUT", "p"}, {"DELETE", ""}};
  for (const Case& c : cases) {
    auto req = NewRequest(c.method, srv.URL("/p"), std::make_shared<const std::string>(c.body));
    ASSERT_TRUE(req.has_value());
    req->headers.Set("Content-Type", "application/json");
    auto r = client.Do(base::Context::Background(), *req, 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
  }
  auto got = srv.Requests();
  // Must be an ASSERT: the loop below indexes cases by the position of the recorded request. The
  // calls ran one after another, so the two orders agree.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].body, cases[i].body);
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].Header("Expect"), "");  // no 100-continue wait on large bodies
  }
}

TEST(Client, IgnoresProxyEnvironment) {
  TestServer srv(hello, nullptr);
  // A client that heeded any of these would go to port 9 instead of to srv, and the call would not
  // return the server's greeting.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    setenv(v, "http://127.0.0.1:9", 1);
  Client client(transport(""));
  auto r = client.Do(base::Context::Background(), get(srv.URL("/direct")), 100);
  // Cleared before the first ASSERT, which could otherwise return early and leave the variables
  // set for later tests.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "hello /direct");
}

TEST(Client, StreamsLargeBodyThroughSmallBuffer) {
  std::string body(3 << 20, '\0');
  // The fixed seed gives the same bytes on every run, and random content makes a lost, repeated or
  // swapped chunk show up in the comparison.
  std::mt19937 rng(7);
  for (char& c : body) c = static_cast<char>(rng());
  TestServer srv([&](const testsupport::ServerRequest&) { return ServerReply{.body = body}; },
                 &certs().leaf);
  // The body is 3 MiB and the buffer 16 KiB, so the body is 192 times the size of the buffer.
  Client client(transport(certs().ca.certPEM, 16 * 1024));
  std::string got;
  int chunks = 0;
  auto r = client.Stream(base::Context::Background(), get(srv.URL("/big")),
                         [&](const Response& head, std::string_view chunk) -> base::Status {
                           EXPECT_EQ(head.status, 200);
                           got.append(chunk);
                           // A slow consumer: the transfer must pause, not buffer.
                           if (++chunks % 16 == 0) std::this_thread::sleep_for(1ms);
                           return {};
                         });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // Stream hands the content to the callback alone; the returned response carries just the head.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got.size(), body.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(got == body);
}

// Covers three ways to end a body early. ErrStopBody from the callback counts as success, any
// other callback error fails the call, and reaching the size limit of Do cuts the body without an
// error.
TEST(Client, BodyFuncEndsTransferEarly) {
  std::string body(1 << 20, 'b');
  TestServer srv([&](const testsupport::ServerRequest&) { return ServerReply{.body = body}; },
                 &certs().leaf);
  Client client(transport(certs().ca.certPEM));
  base::Context bg = base::Context::Background();

  auto stopped = client.Stream(bg, get(srv.URL("/1")), [](const Response&, std::string_view) {
    return base::Status(base::Fail(ErrStopBody()));
  });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->status, 200);

  base::Error diskFull("write /cache/.dl-1: no space left on device");
  auto failed = client.Stream(bg, get(srv.URL("/2")), [&](const Response&, std::string_view) {
    return base::Status(base::Fail(diskFull));
  });
  ASSERT_FALSE(failed.has_value());
  // The callback's own error must still be recognisable in the one returned, so a caller can tell
  // a local failure from a network one.
  EXPECT_TRUE(failed.error().Is(diskFull));

  auto limited = client.Do(bg, get(srv.URL("/3")), 512);
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  // Of the 1 MiB sent, exactly the first 512 bytes are kept.
  EXPECT_EQ(limited->body, std::string(512, 'b'));

  // The transport is still good after the aborted transfers.
  auto full = client.Do(bg, get(srv.URL("/4")), 2 << 20);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->body.size(), body.size());
}

// Cancels ctx once the server has seen what wait() waits for; returns how
// long the call took after the cancel.
template <class Wait>
std::pair<base::Result<Response>, base::Clock::duration> cancelWhile(const Client& client,
                                                                     const Request& req,
                                                                     Wait wait) {
  // Do blocks the calling thread, so the cancel has to come from a second one. wait() must return
  // in the end even if Do fails early, or the join below never finishes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    wait();
    cancelledAt = base::Clock::now();
    cancel();
  });
  auto r = client.Do(ctx, req, 100);
  // Taken before the join, so the time spent ending the thread is not counted. cancelledAt may be
  // read only after the join, as the other thread writes it without a lock.
  auto end = base::Clock::now();
  canceller.join();
  return {std::move(r), end - cancelledAt};
}

TEST(Client, CancelEndsStalledTransferAtOnce) {
  TestServer srv([](const testsupport::ServerRequest&) { return ServerReply{.stall = true}; },
                 &certs().leaf);
  Client client(transport(certs().ca.certPEM));
  // Waiting for the request makes sure that the cancel hits a client already waiting for its
  // answer.
  auto [r, took] = cancelWhile(client, get(srv.URL("/stall")), [&] { srv.WaitRequests(1); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/stall") + "\": context canceled");
  EXPECT_LT(took, 5s);
}

TEST(Client, CancelEndsStalledHandshakeAtOnce) {
  TestServer srv(hello, &certs().leaf);
  srv.SetSilent(true);  // accepts, never speaks TLS
  Client client(transport(certs().ca.certPEM));
  // Waits for a connection, not a request: with no handshake, no request can arrive.
  auto [r, took] = cancelWhile(client, get(srv.URL("/")), [&] { srv.WaitConnections(1); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_LT(took, 5s);
}

TEST(Client, OverallTimeLimitNamesItself) {
  TestServer srv([](const testsupport::ServerRequest&) { return ServerReply{.stall = true}; },
                 nullptr);
  // The context has no deadline of its own, so the 200ms given to the client is the only limit
  // that can end this call. The message names it, which tells it apart from a caller's deadline.
  Client client(transport(""), 200ms);
  auto r = client.Do(base::Context::Background(), get(srv.URL("/slow")), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().message(),
            "Get \"" + srv.URL("/slow") + "\": context deadline exceeded (client timeout 200ms)");
}

TEST(Client, EndedContextSendsNothing) {
  TestServer srv(hello, nullptr);
  Client client(transport(""));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Do is called, so the client has to check the context before it sends
  // anything.
  cancel();
  auto r = client.Do(ctx, get(srv.URL("/")), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(Client, RequestAndTransportErrors) {
  // The missing closing bracket is caught while the request is built, before any client is
  // involved.
  auto bad = NewRequest("GET", "http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("parse \"http://[::1\": "));

  Client client(transport(""));
  // Port 1 on loopback: nothing listens there.
  auto r = client.Do(base::Context::Background(), get("http://127.0.0.1:1/x"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Get \"http://127.0.0.1:1/x\": "));
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_THAT(r.error().message(), HasSubstr("onnect"));

  // NewRequest accepts a scheme that the transport does not serve; the failure comes from Do. The
  // lower-case method also shows that the error prefix is capitalised as "Post".
  auto post = NewRequest("post", "ftp://127.0.0.1/x");
  ASSERT_TRUE(post.has_value());
  auto f = client.Do(base::Context::Background(), *post, 100);
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().message(), StartsWith("Post \"ftp://127.0.0.1/x\": "));
}

TEST(Client, ConcurrentCallersShareOneTransport) {
  TestServer srv(hello, &certs().leaf);
  Client client(transport(certs().ca.certPEM));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto r = client.Do(base::Context::Background(), get(srv.URL(path)), 100);
        // Threads count successes instead of asserting, and the distinct paths expose answers
        // given to the wrong caller. The total must be 8 times 10.
        if (r && r->status == 200 && r->body == "hello " + path) ++ok;
      }
    });
  }
  // The threads use srv, client and ok by reference, so all must be joined before the count is
  // read and these go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace quorvex::http
