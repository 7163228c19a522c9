#pragma once
// HTTPS server: TLS 1.2 or later with one certificate, HTTP/2 and HTTP/1.1
// chosen by ALPN, both feeding one Handler. Handlers run on a worker pool,
// never on the I/O threads, so a handler that blocks for seconds holds up no
// other request, on another connection or another stream of the same
// connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/server_message.h"

namespace quorvex::http {

struct ServerOptions {
  // ":9180" (every address), "host:port", "[v6]:port"; port 0 picks a free one.
  std::string addr;
  std::string certPem;  // certificate chain, leaf first
  std::string keyPem;   // its private key
  Handler handler;
  std::size_t ioThreads = 1;
  std::size_t maxWorkers = 32;                  // handler threads
  std::size_t maxBodyBytes = 32 * 1024 * 1024;  // larger request bodies get 413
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
