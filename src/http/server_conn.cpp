/*
 * Helpers for the connection classes: two ways to end a TLS stream, the peer's address as text,
 * and the splitting of a request target. Both closing functions may return while their work goes
 * on. Their callbacks hold keep, which owns the stream that s refers to, so it outlives them.
 */
#include <array>
#include <chrono>

#include "http/server_internal.h"

namespace quorvex::http {

void CloseTls(std::shared_ptr<Connection> keep, TlsStream& s, bool graceful) {
  boost::system::error_code ignored;
  if (!graceful || !s.lowest_layer().is_open()) {
    s.lowest_layer().close(ignored);
    return;
  }
  // The peer may never answer our close_notify; give it a moment, then cut.
  auto timer = std::make_shared<asio::steady_timer>(keep->strand(), std::chrono::seconds(2));
  timer->async_wait([&s, timer, keep](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    boost::system::error_code ignore;
    s.lowest_layer().close(ignore);
  });
  // Whichever comes first, the peer's reply or the timer, closes the socket; closing it from the
  // timer also makes this operation complete.
  s.async_shutdown([&s, timer, keep](const boost::system::error_code&) {
    timer->cancel();
    boost::system::error_code ignore;
    s.lowest_layer().close(ignore);
  });
}

namespace {
// Reads and discards raw bytes below the TLS layer until the peer closes or the timer does. buf is
// shared, so its address holds while the Drain moves from read to read.
struct Drain {
  std::shared_ptr<Connection> keep;
  TlsStream* s;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<std::array<char, 16 * 1024>> buf;

  void operator()(const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      timer->cancel();
      boost::system::error_code ignore;
      s->lowest_layer().close(ignore);
      return;
    }
    s->next_layer().async_read_some(asio::buffer(*buf), std::move(*this));
  }
};
}  // namespace

// Closing with unread input would make TCP send a reset, which can destroy an answer the peer has
// not read yet. So only the sending side ends here, and input is drained for up to two seconds.
void LingerClose(std::shared_ptr<Connection> keep, TlsStream& s) {
  boost::system::error_code ignored;
  if (!s.lowest_layer().is_open()) return;
  s.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  auto timer = std::make_shared<asio::steady_timer>(keep->strand(), std::chrono::seconds(2));
  timer->async_wait([&s, timer, keep](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    boost::system::error_code ignore;
    s.lowest_layer().close(ignore);
  });
  Drain d{keep, &s, timer, std::make_shared<std::array<char, 16 * 1024>>()};
  // A made-up success of 0 bytes starts the first read.
  d(boost::system::error_code(), 0);
}

std::string RemoteAddr(const TlsStream& s) {
  boost::system::error_code ec;
  auto ep = s.lowest_layer().remote_endpoint(ec);
  // The peer may already be gone; the address is then empty.
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool ParseTarget(ServerRequest& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.path = "*";
    return true;
  }
  // Absolute form, as a client talking to a proxy sends it.
  for (std::string_view scheme : {"https://", "http://"}) {
    if (t.starts_with(scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find('/');
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  if (t.empty() || t.front() != '/') return false;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  auto path = UnescapePath(rawPath);
  // A NUL ("%00") can only cut a file name short further down.
  if (!path || path->find('\0') != std::string::npos) return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace quorvex::http
