#pragma once
// Pieces shared by the server's connection types. Every connection object
// lives in a shared_ptr held by its own pending operations; it runs only on
// its strand, and the server reaches it by posting to that strand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <utility>  // boost 1.74 asio needs it before its own headers

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/context.h"
#include "http/file_response.h"
#include "http/pool.h"
#include "http/server.h"
#include "http/server_memory_stream.h"
#include "http/server_slots.h"

namespace quorvex::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Strand = asio::strand<asio::io_context::executor_type>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Strand strand) : server_(server), strand_(std::move(strand)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  const Strand& strand() const { return strand_; }
  // Both run on the strand. BeginShutdown: finish what is in progress, take
  // nothing new, close when done. ForceClose: close now.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;

 protected:
  Server::Impl& server_;
  Strand strand_;
};

// After an answer to a request whose body was left unread: stops sending,
// then reads and drops whatever the peer still sends for a moment before
// closing, so the unread bytes do not make the kernel reset the connection
// and destroy the answer before the peer has read it.
void LingerClose(std::shared_ptr<Connection> keep, TlsStream& s);

// Sends close_notify and closes, waiting a little for the peer's answer;
// with graceful false (or a read still pending) just closes the socket.
void CloseTls(std::shared_ptr<Connection> keep, TlsStream& s, bool graceful);

// "host:port" of the peer, or "" when the socket has none.
std::string RemoteAddr(const TlsStream& s);

// The same three for a stream in memory: there is no peer to wait for, so
// both closes close at once.
void LingerClose(std::shared_ptr<Connection> keep, MemoryStream& s);
void CloseTls(std::shared_ptr<Connection> keep, MemoryStream& s, bool graceful);
std::string RemoteAddr(const MemoryStream& s);

// Splits a request target into escaped path and query; decodes the path.
// False when the target is malformed.
bool ParseTarget(ServerRequest& req);

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts);
  ~Impl();

  const ServerOptions& options() const { return opts_; }

  base::Status listen();
  void run();
  base::Status shutdown(const base::Context& ctx);
  void stopThreads();
  std::uint16_t port() const { return port_; }

  // Registration of live connections; false once shutdown has begun (the
  // caller then closes the connection). A connection in its TLS handshake
  // registers as Silent and says when it speaks and when its handshake is
  // over; until then the server may close it to make room for another.
  bool registerConn(const std::shared_ptr<Connection>& c,
                    ConnectionSlots::Phase phase = ConnectionSlots::Phase::Established);
  void unregisterConn(Connection* c);
  void connSpoke(const Connection* c);
  // False when the connection was given up meanwhile: close it.
  bool connEstablished(const Connection* c);

  // A context for one request: ends when cancelled by the connection or
  // when a shutdown gives up waiting.
  std::pair<base::Context, base::CancelFunc> requestContext();

  // Runs the handler on the pool, prepares its answer there, and hands it to
  // done on the connection's strand. The I/O context is kept running until
  // done has been queued, so no answer is ever dropped.
  // slow picks the slow lane. A full lane answers 503 "server busy".
  void dispatch(const Strand& strand, ServerRequest req, bool slow,
                std::function<void(WireResponse)> done);

  // The owner's verdict on a request's headers (or the default one).
  Admission admit(const ServerRequest& req) const;

  // For a driver that runs the I/O context on its own thread
  // (MemoryServer): handlers then run on that thread too, as a hop to the
  // pool and back would cost more than most requests.
  asio::io_context& ioc() { return ioc_; }
  void runHandlersInline() { inlineHandlers_ = true; }

 private:
  void accept();
  // Resumes accepting when a paused server has room again; under mu_.
  void resumeIfRoom();
  void onAccept(const boost::system::error_code& ec, tcp::socket sock, const Strand& strand);
  // Starts an accepted connection, after giving up another for it when the
  // server is full; with nothing to give up, parks it and pauses.
  void admit(tcp::socket sock, const Strand& strand);

  ServerOptions opts_;
  // Declared before the I/O context: connections still queued in it at its
  // destruction unregister themselves and use the TLS context.
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;
  ConnectionSlots slots_;
  bool shuttingDown_ = false;
  bool acceptPaused_ = false;  // not accepting until a connection goes; under mu_
  std::pair<base::Context, base::CancelFunc> force_;
  asio::ssl::context ssl_;
  http::WorkerPool pool_;
  http::WorkerPool slowPool_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  Strand acceptStrand_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptTimer_;
  // An accepted connection that found the server full of established ones;
  // on the accept strand.
  std::optional<std::pair<tcp::socket, Strand>> parked_;
  std::chrono::milliseconds acceptDelay_{0};  // on the accept strand
  bool acceptFailing_ = false;
  std::uint16_t port_ = 0;
  bool inlineHandlers_ = false;
  std::vector<std::jthread> threads_;
};

void StartH1(Server::Impl& server, std::unique_ptr<TlsStream> stream, Strand strand);
void StartH2(Server::Impl& server, std::unique_ptr<TlsStream> stream, Strand strand);
void StartH1(Server::Impl& server, std::unique_ptr<MemoryStream> stream, Strand strand);
void StartH2(Server::Impl& server, std::unique_ptr<MemoryStream> stream, Strand strand);

}  // namespace quorvex::http
