#pragma once
// An HTTPS endpoint behind one bearer secret: the bearer check in front of a
// request router, the TLS server, and its background tasks (a graceful
// shutdown when the run ends, a periodic reaper).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "http/router.h"
#include "http/server.h"

namespace quorvex::http {

// The bearer-secret check. Judges the first "Authorization" value as HTTP
// delivers it (blanks around a field value are not part of it), in constant
// time: the expected value and the given one are compared as SHA-256
// digests, so neither a differing byte's place nor the length shows in the
// time taken.
class BearerAuth {
 public:
  explicit BearerAuth(std::string_view secret);
  // An empty secret authorizes nothing.
  bool Authorized(std::optional<std::string_view> header) const;
  // nullopt when the request may pass; else its 401 answer.
  std::optional<ServerResponse> Check(const HeaderFields& headers) const;

 private:
  bool empty_;
  unsigned char digest_[32];
};

// The admission for the server: the bearer check first, on the headers
// alone, so nobody without the secret gets a body read, a redirect or a 404;
// then the body cap and lane of the route the path reaches.
AdmitFunc BearerAdmission(std::string_view secret, const Router& router);

struct EndpointOptions {
  std::string addr;  // host:port
  std::string certPem, keyPem;
  std::string secret;
  // Called once with the router before serving starts.
  std::function<void(Router&)> registerRoutes;
  // Called every reapInterval, the first time one interval after start.
  std::function<void()> reap;
  // Called after each answer, and each refusal by the bearer check, with
  // the route's pattern (empty: none) and the status. May be empty.
  std::function<void(std::string_view route, int status)> onAnswer;
  std::chrono::nanoseconds reapInterval = std::chrono::seconds(30);
  // Left at the server's defaults unless a test shortens them.
  std::optional<std::chrono::milliseconds> handshakeTimeout, headerTimeout;
  // Once the run ends, requests in progress get this long to finish; then
  // what is left is closed, so no client can hold the process up.
  std::chrono::milliseconds shutdownGrace{3'000};
  std::size_t maxConnections = 1024;
};

class Endpoint {
 public:
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Ends the tasks (as the run's end would) and waits for them.
  ~Endpoint();

  // The bound port; 0 when serving failed to start.
  std::uint16_t Port() const;
  // Returns once every task has ended: after the run's context has ended
  // and requests in progress have finished.
  void Wait();

 private:
  friend std::unique_ptr<Endpoint> StartEndpoint(const base::Context&, EndpointOptions,
                                                 const base::Logger&);
  Endpoint() = default;
  base::CancelFunc cancel_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::jthread shutdown_, reaper_;
};

// Starts serving in the background and returns at once. A failure to serve
// (address in use, bad certificate) is logged "https server: %v" and leaves
// the node without its endpoint; nothing retries. Cancelling ctx shuts the
// server down gracefully.
std::unique_ptr<Endpoint> StartEndpoint(const base::Context& ctx, EndpointOptions opts,
                                        const base::Logger& logger);

}  // namespace quorvex::http
