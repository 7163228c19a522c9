/*
 * Listens for TLS connections, takes each through its handshake to an HTTP/1.1 or HTTP/2 session,
 * and runs request handlers on worker pools. Accepting is a loop on acceptStrand_ (accept,
 * onAccept, admit) that pauses when there is no room and is resumed by a closing connection. Each
 * connection has a strand of its own, and work for a running one is queued there. mu_ guards the
 * bookkeeping they share: conns_, slots_, shuttingDown_ and acceptPaused_. listen must succeed
 * before run starts the I/O threads, and stopThreads ends the connections before it joins those
 * threads.
 */
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>

#include "http/server_internal.h"

namespace quorvex::http {

namespace {

// Server preference: h2, then http/1.1; a client offering neither goes on
// without ALPN and is served HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The outer loop walks the server's list, so a client that offers http/1.1 ahead of h2 still
  // gets h2.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      // An offer is a length byte and then that many characters: for 2, 'h', '2' at i = 0, n is 2
      // and the name starts at i + 1. An entry that would run past inlen ends the scan.
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      std::string_view proto(reinterpret_cast<const char*>(in + i + 1), n);
      if (proto == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The TLS handshake, after which the connection becomes an HTTP/1.1 or
// HTTP/2 session.
class Handshake : public Connection {
 public:
  Handshake(Server::Impl& server, std::unique_ptr<TlsStream> s, Strand strand)
      : Connection(server, std::move(strand)), stream_(std::move(s)) {}

  void Start() {
    auto self = shared_from_this();
    // A client that connects and then stays silent (or stalls half way)
    // must not hold a descriptor for ever.
    timer_.expires_after(server_.options().handshakeTimeout);
    // Weak, so a pending time limit does not keep the connection alive: when the wait below fails,
    // its handler just returns and the object can go at once.
    std::weak_ptr<Connection> weak = self;
    timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) c->ForceClose();
    });
    // Wait for the first byte before the handshake, so a full server knows
    // which connections have not said a word.
    stream_->lowest_layer().async_wait(
        tcp::socket::wait_read, [this, self](const boost::system::error_code& ec) {
          if (ec) return;
          server_.connSpoke(this);
          stream_->async_handshake(
              asio::ssl::stream_base::server,
              [this, self](const boost::system::error_code& e) { onHandshake(e); });
        });
  }

  void BeginShutdown() override { ForceClose(); }
  void ForceClose() override {
    timer_.cancel();
    // Null once onHandshake has moved the stream into a session; a close posted to this object
    // before then but run later finds nothing to do.
    if (stream_) {
      // Reset rather than closed: nothing is owed to a peer that never
      // finished its handshake, and a TIME_WAIT entry for each of a flood
      // of silent connects would add up.
      boost::system::error_code ignored;
      stream_->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
      stream_->lowest_layer().close(ignored);
    }
  }

 private:
  void onHandshake(const boost::system::error_code& ec) {
    timer_.cancel();
    // A failed handshake (old protocol, distrusted certificate, time limit)
    // just drops the connection; nothing reaches a handler.
    if (ec || !stream_->lowest_layer().is_open()) return;
    if (!server_.connEstablished(this)) return ForceClose();  // given up for a newcomer
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    // With no protocol agreed, proto stays null and len 0, which compares unequal to "h2" and so
    // leads to HTTP/1.1.
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    bool h2 = std::string_view(reinterpret_cast<const char*>(proto), len) == "h2";
    if (h2) {
      StartH2(server_, std::move(stream_), strand_);
    } else {
      // The session registers itself while this object is still registered, so conns_ does not
      // look empty to shutdown in the middle of the handover.
      StartH1(server_, std::move(stream_), strand_);
    }
  }

  std::unique_ptr<TlsStream> stream_;
  asio::steady_timer timer_{strand_};
};

// "host:port" split; host may be empty or a bracketed IPv6 literal.
base::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  // The last colon splits: "[::1]:80" gives "::1" and "80", ":9180" an empty host. A bare "::1"
  // splits into ":" and "1", and the colon left in the host gets it refused.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Failf("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Failf("address {}: too many colons in address", addr);
  }
  return std::pair{host, port};
}

// Connections given up for newcomers whose close has not yet completed;
// beyond it, accepting waits for them.
constexpr std::size_t kMaxClosing = 64;

}  // namespace

// Runs when the last reference goes. The derived part is already destroyed here, so conns_ uses
// the pointer merely as a key.
Connection::~Connection() { server_.unregisterConn(this); }

// work_ keeps ioc_.run() from returning while nothing is pending. The acceptor and its retry timer
// are bound to acceptStrand_, so their handlers run there one at a time.
Server::Impl::Impl(ServerOptions opts)
    : opts_(std::move(opts)),
      slots_(opts_.maxConnections, kMaxClosing),
      force_(base::WithCancel(base::Context::Background())),
      ssl_(asio::ssl::context::tls_server),
      pool_(opts_.maxWorkers, opts_.maxQueued),
      slowPool_(opts_.slowWorkers, opts_.maxQueued),
      work_(asio::make_work_guard(ioc_)),
      acceptStrand_(asio::make_strand(ioc_)),
      acceptor_(acceptStrand_),
      acceptTimer_(acceptStrand_) {}

// Matters for an Impl whose listen failed and which never got a Server. After ~Server, work_ is
// already gone and stopThreads does not shut down again.
Server::Impl::~Impl() {
  stopThreads();
  force_.second();
}

// Runs before any I/O thread exists, which is why it may use acceptor_ directly instead of through
// acceptStrand_.
base::Status Server::Impl::listen() {
  SSL_CTX* ctx = ssl_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  ssl_.use_certificate_chain(asio::buffer(opts_.certPem), ec);
  if (ec) return base::Failf("tls: load certificate: {}", ec.message());
  ssl_.use_private_key(asio::buffer(opts_.keyPem), asio::ssl::context::pem, ec);
  if (ec) return base::Failf("tls: load private key: {}", ec.message());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Failf("tls: private key does not match certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);

  auto hp = splitHostPort(opts_.addr);
  if (!hp) return base::Failf("listen tcp {}: {}", opts_.addr, hp.error());
  auto [host, port] = *hp;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc_);
    auto results =
        resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::Failf("listen tcp {}: lookup {}: {}", opts_.addr, host,
                         ec ? ec.message() : "no such host");
    }
    ep = results.begin()->endpoint();
  }
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  // "80x" leaves end at the 'x' and "70000" is above 65535, so both are refused. An empty port
  // needs its own test, since it parses as 0 with end at the terminator.
  if (port.empty() || *end != '\0' || p > 65535) {
    return base::Failf("listen tcp {}: invalid port {:?}", opts_.addr, port);
  }
  ep.port(static_cast<std::uint16_t>(p));

  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code err;
    // Closed first because the IPv4 retry calls this again on an acceptor the first try may have
    // left open.
    acceptor_.close(err);
    if (acceptor_.open(e.protocol(), err)) return err;
    acceptor_.set_option(asio::socket_base::reuse_address(true), err);
    // Lets the one wildcard socket take IPv4 clients too; their addresses arrive in v4-mapped
    // form, which RemoteAddr undoes.
    if (e.address().is_v6() && host.empty()) acceptor_.set_option(asio::ip::v6_only(false), err);
    if (acceptor_.bind(e, err)) return err;
    if (opts_.deferAccept.count() > 0) {
      // The socket option is an int, so a longer duration is capped at INT_MAX instead of
      // wrapping.
      int secs = static_cast<int>(std::min<std::int64_t>(opts_.deferAccept.count(), INT_MAX));
      if (::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs,
                       sizeof secs) != 0) {
        return boost::system::error_code(errno, boost::system::system_category());
      }
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
  if (ec) return base::Failf("listen tcp {}: bind: {}", opts_.addr, ec.message());
  // Read back from the socket, since with port 0 the kernel has picked the number.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void Server::Impl::run() {
  asio::post(acceptStrand_, [this] { accept(); });
  // Zero still gives one thread; with none, nothing would ever be accepted.
  size_t n = opts_.ioThreads == 0 ? 1 : opts_.ioThreads;
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void Server::Impl::accept() {
  // Made before the accept so that the new socket is bound to it: its handlers then never overlap,
  // however many I/O threads run.
  Strand strand = asio::make_strand(ioc_);
  acceptor_.async_accept(strand,
                         [this, strand](const boost::system::error_code& ec, tcp::socket sock) {
                           onAccept(ec, std::move(sock), strand);
                         });
}

void Server::Impl::onAccept(const boost::system::error_code& ec, tcp::socket sock,
                            const Strand& strand) {
  // The second test catches a connection accepted just before shutdown closed the acceptor;
  // dropping sock closes it.
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and similar errors leave the connection queued and
    // the socket readable: retrying at once would spin. Pause, doubling.
    using std::chrono::milliseconds;
    // Gives 5, 10, 20 and so on to 640 ms, then stays at 1000 until an accept succeeds.
    acceptDelay_ = acceptDelay_.count() == 0 ? milliseconds(5)
                                             : std::min(acceptDelay_ * 2, milliseconds(1000));
    if (!acceptFailing_) {
      acceptFailing_ = true;
      if (opts_.onAcceptError) {
        opts_.onAcceptError(base::Errorf("accept tcp {}: {}", opts_.addr, ec.message()));
      }
    }
    acceptTimer_.expires_after(acceptDelay_);
    acceptTimer_.async_wait([this](const boost::system::error_code& e) {
      if (e || !acceptor_.is_open()) return;
      accept();
    });
    return;
  }
  acceptFailing_ = false;
  acceptDelay_ = {};
  admit(std::move(sock), strand);
}

void Server::Impl::admit(tcp::socket sock, const Strand& strand) {
  // Declared outside the lock: if this ends up as the last reference, ~Connection calls
  // unregisterConn, which takes mu_ itself.
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lk(mu_);
    if (!shuttingDown_ && slots_.Full()) {
      auto k = slots_.MakeRoom();
      if (!k) {
        // Nothing to give up: the newcomer waits, unstarted, until a
        // connection closes.
        parked_.emplace(std::move(sock), strand);
        acceptPaused_ = true;
        return;
      }
      if (auto it = conns_.find(static_cast<const Connection*>(*k)); it != conns_.end()) {
        victim = it->second.lock();
      }
    }
  }
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto hs = std::make_shared<Handshake>(*this, std::make_unique<TlsStream>(std::move(sock), ssl_),
                                        strand);
  if (registerConn(hs, ConnectionSlots::Phase::Silent)) {
    // admit runs on the accept strand, so the connection's own work has to be moved to its strand.
    asio::dispatch(strand, [hs] { hs->Start(); });
  } else {
    hs->ForceClose();
  }
  if (victim) asio::post(victim->strand(), [victim] { victim->ForceClose(); });
  {
    std::lock_guard lk(mu_);
    // Tested and flagged under one lock: a connection closing in between would otherwise find
    // acceptPaused_ unset, and nobody would resume accepting.
    if (!slots_.CanAccept()) {
      acceptPaused_ = true;
      return;
    }
  }
  accept();
}

// The caller holds mu_. The flag is cleared before posting, so several closes in a row restart the
// accept loop once, not once each.
void Server::Impl::resumeIfRoom() {
  if (!acceptPaused_ || shuttingDown_ || !slots_.CanAccept()) return;
  acceptPaused_ = false;
  asio::post(acceptStrand_, [this] {
    if (!acceptor_.is_open()) return;
    if (!parked_) return accept();
    // Emptied before admit is called, because admit may park the same socket again and a later
    // reset would drop it.
    auto p = std::move(*parked_);
    parked_.reset();
    admit(std::move(p.first), p.second);
  });
}

// Refuses once shutdown has begun, so from then on conns_ can only shrink and the wait in shutdown
// can end. The map holds weak pointers and keeps no connection alive.
bool Server::Impl::registerConn(const std::shared_ptr<Connection>& c,
                                ConnectionSlots::Phase phase) {
  std::lock_guard lk(mu_);
  if (shuttingDown_) return false;
  conns_.emplace(c.get(), c);
  slots_.Add(c.get(), phase);
  return true;
}

void Server::Impl::unregisterConn(Connection* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
  slots_.Remove(c);
  if (conns_.empty()) cv_.notify_all();
  resumeIfRoom();
}

void Server::Impl::connSpoke(const Connection* c) {
  std::lock_guard lk(mu_);
  slots_.Spoke(c);
}

// Takes the same lock as the choice of a victim in admit, so finishing a handshake and being given
// up cannot overlap.
bool Server::Impl::connEstablished(const Connection* c) {
  std::lock_guard lk(mu_);
  return slots_.Establish(c);
}

// A child of force_, so cancelling that one context reaches every request still running.
std::pair<base::Context, base::CancelFunc> Server::Impl::requestContext() {
  return base::WithCancel(force_.first);
}

// Judges a request by its headers; the other admit takes in sockets.
Admission Server::Impl::admit(const ServerRequest& req) const {
  if (!opts_.admit) return Admission{std::nullopt, opts_.maxBodyBytes, false};
  return opts_.admit(req);
}

void Server::Impl::dispatch(const Strand& strand, ServerRequest req, bool slow,
                            std::function<void(WireResponse)> done) {
  auto guard = asio::make_work_guard(ioc_);
  // Shared because std::function needs a copyable job, and because the 503 path below still needs
  // the request and done after Submit has refused the job.
  auto shared = std::make_shared<std::pair<ServerRequest, std::function<void(WireResponse)>>>(
      std::move(req), std::move(done));
  std::function<void()> job = [this, strand, shared, guard = std::move(guard)]() mutable {
    auto& [req, done] = *shared;
    ServerResponse resp;
    try {
      resp = opts_.handler ? opts_.handler(req) : NotFound();
    } catch (const std::exception&) {
      // A throwing handler must not take the process down; answer as a
      // server that recovered from a handler failure would.
      resp = TextError(500, "500 Internal Server Error");
    }
    WireResponse w = PrepareResponse(req, std::move(resp));
    // done touches connection state, so it goes to the strand instead of running on the worker
    // thread.
    asio::post(strand,
               [done = std::move(done), w = std::move(w)]() mutable { done(std::move(w)); });
    // Released only after the post, so ioc_ has either the guard or the queued answer as work and
    // cannot stop in between.
    guard.reset();
  };
  if (inlineHandlers_) return job();
  if ((slow ? slowPool_ : pool_).Submit(job)) return;
  // The lane's queue is full: answer at once rather than pile up work.
  WireResponse w = PrepareResponse(shared->first, TextError(503, "server busy"));
  asio::post(strand, [shared, w = std::move(w)]() mutable { shared->second(std::move(w)); });
}

// The first call starts the shutdown; later ones just wait for it under their own ctx.
base::Status Server::Impl::shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lk(mu_);
    if (!shuttingDown_) {
      shuttingDown_ = true;
      asio::post(acceptStrand_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        acceptTimer_.cancel();
        parked_.reset();
      });
      for (auto& [p, w] : conns_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
  }
  for (auto& c : live) asio::post(c->strand(), [c] { c->BeginShutdown(); });
  // References kept here would hold the connections in conns_, and the wait below could not end
  // before ctx does.
  live.clear();

  // Wake the wait below when ctx ends.
  auto wake = ctx.AfterFunc([this] {
    // Taking mu_ keeps the notification from falling between the waiter's test of ctx and its
    // going to sleep.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return conns_.empty() || ctx.Done(); });
  if (conns_.empty()) return {};
  for (auto& [p, w] : conns_) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  lk.unlock();
  // Close first, then cancel: the close is queued on each connection's
  // strand ahead of any answer a cancelled handler hands back.
  for (auto& c : live) asio::post(c->strand(), [c] { c->ForceClose(); });
  force_.second();
  return base::Fail(ctx.Err());
}

void Server::Impl::stopThreads() {
  if (work_) {
    (void)shutdown([] {
      auto [c, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      return c;
    }());
    work_.reset();
  }
  threads_.clear();  // joins once every connection and pending answer is done
  // Stopped after the join, which relies on the workers finishing the jobs whose guards hold ioc_
  // open.
  pool_.Stop();
  slowPool_.Stop();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stopThreads(); }

std::uint16_t Server::Port() const { return impl_->port(); }

base::Status Server::Shutdown(const base::Context& ctx) { return impl_->shutdown(ctx); }

base::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  auto impl = std::make_shared<Impl>(std::move(opts));
  if (auto st = impl->listen(); !st) return base::Fail(st.error());
  impl->run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace quorvex::http
