// The sessions driven from memory answer as over TLS: pipelined and chunked
// HTTP/1.1 requests in order, refusals before the body, HTTP/2 streams
// through nghttp2, and the connection closed once the client has closed.
#include "http/server_memory.h"

#include <nghttp2/nghttp2.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quorvex::http {
namespace {

// The handler echoes the method, decoded path and body, with the body in brackets, so a test can
// read from the output alone which request was handled and with what body. An empty body shows as
// "[]".
ServerOptions echo() {
  ServerOptions o;
  o.handler = [](ServerRequest& r) {
    ServerResponse resp;
    resp.body = r.method + " " + r.path + " [" + r.body + "]";
    return resp;
  };
  o.admit = [](const ServerRequest& r) {
    Admission a;
    // The over-cap case below declares 65 bytes, the smallest length this cap refuses.
    a.maxBodyBytes = 64;
    if (r.path == "/secret") a.refuse = TextError(401, "unauthorized");
    return a;
  };
  return o;
}

TEST(MemoryServer, Http1AnswersPipelinedRequestsInOrderThenCloses) {
  MemoryServer srv(echo());
  // Both requests go in with a single call, so the second already waits while the first is
  // answered. The chunks of 3 and 2 bytes join to "abcde", and the zero-length chunk ends that
  // body.
  auto got = srv.Serve(MemoryProtocol::Http1,
                       "GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto first = got.out.find("GET /a b []");
  auto second = got.out.find("POST /up [abcde]");
  ASSERT_NE(first, std::string::npos) << got.out;
  ASSERT_NE(second, std::string::npos) << got.out;
  EXPECT_LT(first, second);
  EXPECT_TRUE(got.out.starts_with("HTTP/1.1 200 OK\r\n")) << got.out;
  EXPECT_TRUE(got.closed);
}

// The 413 case sends no body byte, so the answer has to come from the declared length alone.
TEST(MemoryServer, Http1ErrorsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string in;
    std::string status;
  } cases[] = {
      {"refused before its body", "POST /secret HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 401 "},
      {"body over the cap", "POST /up HTTP/1.1\r\nContent-Length: 65\r\n\r\n", "HTTP/1.1 413 "},
      {"malformed chunk", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"target without a slash", "GET a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  // One server serves all the cases in turn, so a connection that ended in an error must not
  // affect the next.
  MemoryServer srv(echo());
  for (const auto& c : cases) {
    auto got = srv.Serve(MemoryProtocol::Http1, c.in);
    EXPECT_TRUE(got.out.starts_with(c.status)) << c.name << ": " << got.out;
    EXPECT_NE(got.out.find("Connection: close"), std::string::npos) << c.name;
    // This text would appear only if the handler had run with the refused body.
    EXPECT_EQ(got.out.find("[abcde]"), std::string::npos) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
  }
}

// A client that leaves before its headers are complete gets no answer at all, not even a 400; the
// connection is just closed.
TEST(MemoryServer, Http1IdleOrTruncatedClientIsClosed) {
  MemoryServer srv(echo());
  for (std::string in : {"", "GET / HTTP/1.1\r\nHost"}) {
    auto got = srv.Serve(MemoryProtocol::Http1, in);
    EXPECT_EQ(got.out, "") << in;
    EXPECT_TRUE(got.closed) << in;
  }
}

// An nghttp2 client session writes the request and reads the answer.
struct H2Client {
  nghttp2_session* s = nullptr;
  // Keyed by stream id. Looking up a stream that got no answer yields an empty string, so the
  // comparison fails cleanly.
  std::map<std::int32_t, std::string> status, body;

  // The session keeps this object's address as the callbacks' user data, so the object must stay
  // where it is while the session lives.
  H2Client() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* u) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status") {
            static_cast<H2Client*>(u)->status[f->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(v), vl);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
          static_cast<H2Client*>(u)->body[id].append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_client_new(&s, cbs, this);
    // The session holds its own copy of the callbacks, so the set can go now.
    nghttp2_session_callbacks_del(cbs);
    // This only queues the SETTINGS frame; the first send() writes it after the client preface.
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(s); }

  // Returns the new stream's id, or a negative nghttp2 error. Without NO_COPY flags nghttp2 copies
  // names and values during the submit, so the local strings may die on return. No data provider
  // means the request ends with its headers.
  std::int32_t get(std::string path) {
    std::string m = ":method", mv = "GET", sc = ":scheme", scv = "https", p = ":path",
                a = ":authority", av = "x";
    auto nv = [](std::string& n, std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                        n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv h[] = {nv(m, mv), nv(sc, scv), nv(p, path), nv(a, av)};
    return nghttp2_submit_request(s, nullptr, h, 4, nullptr, nullptr);
  }

  std::string send() {
    std::string out;
    const uint8_t* d = nullptr;
    // Each call yields one piece, valid only until the next call, hence the copy. Zero means
    // nothing is left and a negative value is an error; both end the loop.
    for (ssize_t n; (n = nghttp2_session_mem_send(s, &d)) > 0;) {
      out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    }
    return out;
  }

  // The header and data callbacks run inside this call, so status and body are filled when it
  // returns. A failed assertion leaves only this method, not the calling test.
  void receive(const std::string& in) {
    ASSERT_EQ(nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(in.data()), in.size()),
              static_cast<ssize_t>(in.size()));
  }
};

TEST(MemoryServer, Http2AnswersEveryStream) {
  MemoryServer srv(echo());
  H2Client c;
  auto one = c.get("/one");
  auto refused = c.get("/secret");
  // Both requests were submitted before send(), so they reach the server in one input.
  auto got = srv.Serve(MemoryProtocol::Http2, c.send());
  c.receive(got.out);
  EXPECT_EQ(c.status[one], "200");
  EXPECT_EQ(c.body[one], "GET /one []");
  EXPECT_EQ(c.status[refused], "401");
  EXPECT_TRUE(got.closed);
}

TEST(MemoryServer, Http2GarbageClosesTheConnection) {
  MemoryServer srv(echo());
  // A valid client preface is followed by four bytes, fewer than the nine of an HTTP/2 frame
  // header.
  auto got = srv.Serve(MemoryProtocol::Http2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\xff\xff\xff\xff");
  EXPECT_TRUE(got.closed);
}

}  // namespace
}  // namespace quorvex::http
