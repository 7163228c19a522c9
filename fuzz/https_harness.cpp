/*
 * Sends byte strings over real TLS connections on loopback to a node endpoint running in this
 * process. The first call loads or mints a certificate, starts the endpoint and prepares one
 * client context, which later calls reuse. Each call dials, offers one ALPN protocol, writes the
 * bytes and reads until the server closes or goes quiet, discarding the replies. A shared session,
 * guarded by a mutex, shortens later handshakes.
 */
#include "https_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "endpoint.h"
#include "enrol/tlscert.h"
#include "support.h"

namespace quorvex::fuzz {

namespace {

class FakeAgent final : public agent::ControlTarget {
 public:
  std::string NodeID() const override { return "node-1"; }
  void ApplyDesired(const contract::Desired&) override {}
  void RefreshCaps(const base::Context&) override {}
};

class FixedDesired final : public preview::DesiredLoader {
 public:
  base::Result<std::optional<contract::Desired>> Load() const override {
    contract::Desired d;
    d.node_id = "node-1";
    contract::Pipeline p;
    p.id = "p1";
    p.slug = "one";
    p.input = {.kind = "udp_ts",
               .url = "udp://@239.1.1.1:5000",
               .multicast_iface = "eth9",
               .passphrase = ""};
    d.pipelines = std::vector<contract::Pipeline>{p};
    return std::optional<contract::Desired>(d);
  }
};

struct Served {
  FakeAgent agent;
  std::unique_ptr<node::NodeEndpoint> endpoint;
  std::uint16_t port = 0;
  SSL_CTX* client = nullptr;
  std::mutex mu;
  SSL_SESSION* session = nullptr;  // resumed by every later connection
};

// The object is never deleted, because the endpoint is given a pointer to its agent and keeps
// running between calls.
Served& served() {
  static Served* s = [] {
    auto* s = new Served();
    enrol::MintEnv env{.hostname = [] { return std::string("fuzz"); },
                       .now = [] { return std::chrono::system_clock::now(); }};
    auto tls = enrol::LoadOrMintTLSWith(ScratchDir() + "/endpoint-tls", env);
    if (!tls) Fail("cannot mint the endpoint's TLS identity");
    config::Config cfg = config::Defaults();
    cfg.NodeID = "node-1";
    cfg.NodeSecret = std::string(kNodeSecret);
    cfg.FfmpegBin = ScratchDir() + "/no-ffmpeg";
    // Port 0 lets the kernel choose a free port, which is read back once the endpoint has started.
    cfg.PreviewAddr = "127.0.0.1:0";
    cfg.PreviewDir = ScratchDir() + "/preview";
    node::NodeEndpointInputs in;
    in.agent = &s->agent;
    in.loader = std::make_shared<FixedDesired>();
    in.runtime = [] {
      return preview::Tunables{.Enabled = true,
                               .TTLSeconds = 120,
                               .MaxConcurrent = 2,
                               .VideoSize = "640x360",
                               .VideoBitrate = "800k",
                               .SegmentSeconds = 2};
    };
    in.ipv4For = [](std::string_view) { return std::string("192.0.2.7"); };
    in.certPem = tls->CertPEM;
    in.keyPem = tls->KeyPEM;
    static const base::Logger quiet = QuietLogger();
    s->endpoint = node::startNodeEndpoint(base::Context::Background(), cfg, std::move(in), quiet);
    s->port = s->endpoint->endpoint->Port();
    if (s->port == 0) Fail("the endpoint did not start");
    s->client = SSL_CTX_new(TLS_client_method());
    // In TLS 1.3 session tickets arrive after the handshake, so a session taken right after
    // SSL_connect could not be resumed; in TLS 1.2 it is complete by then.
    SSL_CTX_set_max_proto_version(s->client, TLS1_2_VERSION);
    SSL_CTX_set_verify(s->client, SSL_VERIFY_NONE, nullptr);
    return s;
  }();
  return *s;
}

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect to endpoint");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until the server closes, or until it has been silent for quietMs.
void drain(SSL* ssl, int fd, int quietMs) {
  char buf[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted are invisible to poll, which could wait out quietMs
    // although data is at hand.
    if (SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, quietMs) <= 0) return;
    }
    if (SSL_read(ssl, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

void SendToEndpoint(std::string_view alpn, std::string_view bytes) {
  Served& s = served();
  int fd = dial(s.port);
  SSL* ssl = SSL_new(s.client);
  // ALPN wants a length byte before each name: "h2" goes out as 2, 'h', '2'.
  std::string protos(1, static_cast<char>(alpn.size()));
  protos += alpn;
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(protos.data()),
                      static_cast<unsigned>(protos.size()));
  SSL_set_fd(ssl, fd);
  {
    std::lock_guard lk(s.mu);
    if (s.session != nullptr) SSL_set_session(ssl, s.session);
  }
  if (SSL_connect(ssl) == 1) {
    // A full handshake brought a new session, so the old reference is released and the new one
    // kept for the next call.
    if (!SSL_session_reused(ssl)) {
      std::lock_guard lk(s.mu);
      if (s.session != nullptr) SSL_SESSION_free(s.session);
      s.session = SSL_get1_session(ssl);
    }
    // SSL_write with zero bytes is undefined, so an empty input goes straight to the drain.
    if (bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
      drain(ssl, fd, 2);
    }
    SSL_shutdown(ssl);
    drain(ssl, fd, 20);
  }
  ERR_clear_error();
  // SSL_set_fd leaves the socket owned by the caller, so freeing the SSL object does not close it.
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace quorvex::fuzz
