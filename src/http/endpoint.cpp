/*
 * Builds a running HTTPS endpoint from a router, a bearer check, a server and two background
 * threads. Requests meet the admission function first, then the router's handler; when onAnswer is
 * set, both are wrapped so that answers and refusals are reported. The threads share one
 * cancellable context: its end makes one shut the server down and the other stop reaping. Routes
 * are registered before the server starts, and both threads are joined before the server is
 * destroyed.
 */
#include "http/endpoint.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

namespace quorvex::http {

namespace {
void sha256(std::string_view s, unsigned char out[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
}
}  // namespace

BearerAuth::BearerAuth(std::string_view secret) : empty_(secret.empty()) {
  sha256("Bearer " + std::string(secret), digest_);
}

// An absent header is hashed as an empty value, so the comparison runs in either case. The flags
// are weighed only afterwards; without empty_, a bare "Bearer " would match the digest of an empty
// secret.
bool BearerAuth::Authorized(std::optional<std::string_view> header) const {
  unsigned char got[32];
  sha256(header.value_or(std::string_view()), got);
  bool same = CRYPTO_memcmp(got, digest_, sizeof got) == 0;
  return same && header.has_value() && !empty_;
}

std::optional<ServerResponse> BearerAuth::Check(const HeaderFields& headers) const {
  if (Authorized(headers.Get("Authorization"))) return std::nullopt;
  return TextError(401, "unauthorized");
}

// The returned function keeps a reference to router, which must outlive it.
AdmitFunc BearerAdmission(std::string_view secret, const Router& router) {
  return [auth = BearerAuth(secret), &router](const ServerRequest& req) {
    Admission a;
    a.refuse = auth.Check(req.headers);
    RouteOptions ro = router.Options(req.path);
    a.maxBodyBytes = ro.maxBodyBytes;
    a.slow = ro.slow;
    return a;
  };
}

std::unique_ptr<Endpoint> StartEndpoint(const base::Context& ctx, EndpointOptions opts,
                                        const base::Logger& logger) {
  std::unique_ptr<Endpoint> ep(new Endpoint());
  auto [run, cancel] = base::WithCancel(ctx);
  ep->cancel_ = cancel;
  if (opts.registerRoutes) opts.registerRoutes(ep->router_);

  ServerOptions so;
  so.addr = opts.addr;
  so.certPem = std::move(opts.certPem);
  so.keyPem = std::move(opts.keyPem);
  so.handler = ep->router_.AsHandler();
  so.admit = BearerAdmission(opts.secret, ep->router_);
  if (opts.onAnswer) {
    so.handler = [&router = ep->router_, count = opts.onAnswer](ServerRequest& req) {
      auto resp = router.Serve(req);
      count(router.Pattern(req.path), resp.status);
      return resp;
    };
    // The plain admission function moves into the wrapper that replaces it, so the bearer check
    // still runs first.
    so.admit = [&router = ep->router_, count = opts.onAnswer,
                admit = std::move(so.admit)](const ServerRequest& req) {
      auto a = admit(req);
      if (a.refuse) count(router.Pattern(req.path), a.refuse->status);
      return a;
    };
  }
  // Has to come before deferAccept, which is derived from it: 2500 ms rounds up to 3 s, and zero
  // still gives 1 s.
  if (opts.handshakeTimeout) so.handshakeTimeout = *opts.handshakeTimeout;
  // Silent connects wait in the kernel as long as a client may take over
  // its handshake; only those that outlast that reach the server.
  so.deferAccept = std::max(std::chrono::seconds(1),
                            std::chrono::ceil<std::chrono::seconds>(so.handshakeTimeout));
  if (opts.headerTimeout) so.headerTimeout = *opts.headerTimeout;
  so.maxConnections = opts.maxConnections;
  so.onAcceptError = [logger](const base::Error& e) { logger.Errorf("https server: {}", e); };
  auto server = Server::Start(std::move(so));
  if (server) {
    ep->server_ = std::move(*server);
    // Holds a bare pointer to the server, so this thread must be joined before server_ is reset.
    ep->shutdown_ = std::jthread([run, srv = ep->server_.get(), grace = opts.shutdownGrace] {
      run.Wait();
      // Requests in progress may finish within the grace; a refused stream,
      // a silent client or a slow download is no reason to outlive it.
      auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), grace);
      (void)srv->Shutdown(deadline);
    });
  } else {
    logger.Errorf("https server: {}", server.error());
  }
  // Started even when serving failed, so Wait then still lasts until the run ends.
  ep->reaper_ = std::jthread([run, reap = std::move(opts.reap), every = opts.reapInterval] {
    while (run.SleepFor(every)) {
      if (reap) reap();
    }
  });
  return ep;
}

std::uint16_t Endpoint::Port() const { return server_ ? server_->Port() : 0; }

void Endpoint::Wait() {
  if (shutdown_.joinable()) shutdown_.join();
  if (reaper_.joinable()) reaper_.join();
}

Endpoint::~Endpoint() {
  if (cancel_) cancel_();
  Wait();
  server_.reset();
}

}  // namespace quorvex::http
