#pragma once
// HTTPS server: TLS 1.2 or later with one certificate, HTTP/2 and HTTP/1.1
// chosen by ALPN, both feeding one Handler. Handlers run on a worker pool,
// never on the I/O threads, so a handler that blocks for seconds holds up no
// other request, on another connection or another stream of the same
// connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/server_message.h"

namespace quorvex::http {

// The verdict on a request whose headers are in and whose body is not yet
// read.
struct Admission {
  // Set: the request is answered with this at once, its body is never read
  // (nor "100 Continue" sent), and the connection (HTTP/1.1) or the stream
  // (HTTP/2) is closed after the answer.
  std::optional<ServerResponse> refuse;
  // Larger bodies are answered 413 without being buffered.
  std::size_t maxBodyBytes = 0;
  // Runs the handler on the slow lane, whose workers are apart from the
  // others', so handlers that block for seconds never delay the rest.
  bool slow = false;
};

// Called on an I/O thread with the request's method, target, path, query,
// headers and peer (no body); must be quick and must not block.
using AdmitFunc = std::function<Admission(const ServerRequest&)>;

struct ServerOptions {
  // ":9180" (every address), "host:port", "[v6]:port"; port 0 picks a free one.
  std::string addr;
  std::string certPem;  // certificate chain, leaf first
  std::string keyPem;   // its private key
  Handler handler;
  // Without one, every request is admitted on the ordinary lane with
  // maxBodyBytes as its body cap.
  AdmitFunc admit;
  std::size_t ioThreads = 1;
  std::size_t maxWorkers = 32;                  // handler threads, ordinary lane
  std::size_t slowWorkers = 8;                  // handler threads, slow lane
  std::size_t maxQueued = 256;                  // per lane; beyond it requests get 503
  std::size_t maxBodyBytes = 32 * 1024 * 1024;  // larger request bodies get 413
  // A client must finish the TLS handshake, and each request's headers,
  // within these (an idle keep-alive connection counts as waiting for
  // headers). Answers have no write limit.
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds headerTimeout{30'000};
  // A TLS client speaks first. With this set, a connection that has not
  // sent a byte is left in the kernel, holding no descriptor and no place
  // in the accept queue, for about this long before the server takes it
  // (TCP_DEFER_ACCEPT): silent connects then cannot crowd out clients.
  // Zero: every connection is taken at once.
  std::chrono::seconds deferAccept{0};
  // An HTTP/2 stream answered before its request ended (a refusal) drops
  // what the client still sends for at most this long, then is reset.
  std::chrono::milliseconds drainTimeout{2'000};
  // Connections open at once, from accept to close, so clients cannot take
  // every descriptor of the process. At the limit a newcomer takes the
  // place of the oldest connection still in its TLS handshake (one that
  // has sent nothing first); with none of those the server stops accepting
  // until one closes (the newcomer waits, not yet started, and the rest in
  // the kernel's queue).
  std::size_t maxConnections = 1024;
  // Accept failures (out of descriptors, ...) are retried after a pause
  // growing from 5 ms to 1 s; the first failure of each run of them is
  // handed here, from the I/O thread.
  std::function<void(const base::Error&)> onAcceptError;
};

class Server {
 public:
  // Binds the address and starts serving in the background. Fails with
  // "listen tcp <addr>: <reason>" or "tls: <reason>".
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions opts);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down without waiting for handlers still running (their contexts
  // are cancelled), then joins every thread, which waits for those handlers
  // to return.
  ~Server();

  // The port actually bound (useful with port 0).
  std::uint16_t Port() const;

  // Graceful shutdown: stop accepting, send GOAWAY on HTTP/2 connections,
  // close idle connections, and let requests in progress finish. Returns
  // when every connection has closed, or when ctx ends: then the remaining
  // connections are closed, the requests' contexts cancelled, and ctx's
  // error is returned. Safe to call more than once and from any thread.
  base::Status Shutdown(const base::Context& ctx);

  class Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvex::http
