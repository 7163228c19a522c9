#pragma once
// A blocking TLS client on loopback that sends exactly the bytes a test
// gives it, with hand-built HTTP/2 frames, so a test can act as a hostile
// peer would: hold streams open, reset them at once, never end a header
// block. The server's certificate is not checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::testsupport {

// A TCP connection to 127.0.0.1:port, or -1. Blocking unless nonblocking
// is set (then the connect may still be in progress).
inline int DialTCP(std::uint16_t port, bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TlsConn {
 public:
  // Connects and completes the handshake offering alpn ("h2", "http/1.1")
  // within timeout; null on failure.
  static std::unique_ptr<TlsConn> Dial(std::uint16_t port, std::string_view alpn,
                                       std::chrono::milliseconds timeout) {
    static SSL_CTX* ctx = [] {
      // A server that closes on an abusive peer must fail our next write,
      // not kill the test with SIGPIPE.
      ::signal(SIGPIPE, SIG_IGN);
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      return c;
    }();
    int fd = DialTCP(port);
    if (fd < 0) return nullptr;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<TlsConn> c(new TlsConn(fd, SSL_new(ctx)));
    std::string protos(1, static_cast<char>(alpn.size()));
    protos += alpn;
    SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
    SSL_set_fd(c->ssl_, fd);
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }

  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What arrives within wait: "" when nothing did, nullopt once the peer
  // has closed (or reset) the connection.
  std::optional<std::string> Read(std::chrono::milliseconds wait) {
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return std::string();
    }
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_;
  SSL* ssl_;
};

namespace h2 {

enum : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  RST_STREAM = 3,
  SETTINGS = 4,
  GOAWAY = 7,
  CONTINUATION = 9
};
enum : std::uint8_t { END_STREAM = 1, END_HEADERS = 4, ACK = 1 };

inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string f;
  auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>((stream >> s) & 0xFF);
  f += payload;
  return f;
}

// The client preface with empty settings.
inline std::string Preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(SETTINGS, 0, 0, "");
}

// An HPACK block of literal fields without indexing (no compression state).
inline std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto integer = [](std::string& out, std::size_t v) {
    if (v < 127) {
      out += static_cast<char>(v);
      return;
    }
    out += static_cast<char>(127);
    v -= 127;
    while (v >= 128) {
      out += static_cast<char>((v & 127) | 128);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  std::string b;
  for (const auto& [name, value] : fields) {
    b += '\0';
    integer(b, name.size());
    b += name;
    integer(b, value.size());
    b += value;
  }
  return b;
}

// A request's header block for a GET or POST of path.
inline std::string Request(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> f = {{":method", std::string(method)},
                                                        {":scheme", "https"},
                                                        {":authority", "localhost"},
                                                        {":path", std::string(path)}};
  f.insert(f.end(), extra.begin(), extra.end());
  return HeaderBlock(f);
}

struct FrameIn {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Takes every whole frame off the front of buf.
inline std::vector<FrameIn> TakeFrames(std::string& buf) {
  std::vector<FrameIn> out;
  std::size_t off = 0;
  while (buf.size() - off >= 9) {
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[off + i]); };
    std::size_t len = (std::size_t{u(0)} << 16) | (std::size_t{u(1)} << 8) | u(2);
    if (buf.size() - off < 9 + len) break;
    FrameIn f;
    f.type = u(3);
    f.flags = u(4);
    f.stream = ((std::uint32_t{u(5)} & 0x7F) << 24) | (std::uint32_t{u(6)} << 16) |
               (std::uint32_t{u(7)} << 8) | u(8);
    f.payload = buf.substr(off + 9, len);
    out.push_back(std::move(f));
    off += 9 + len;
  }
  buf.erase(0, off);
  return out;
}

// The 32-bit error code at the start of a RST_STREAM payload (at offset 4
// of a GOAWAY's).
inline std::uint32_t ErrorCode(const FrameIn& f) {
  std::size_t at = f.type == GOAWAY ? 4 : 0;
  if (f.payload.size() < at + 4) return 0xFFFFFFFF;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(f.payload[at + i]);
  return v;
}

}  // namespace h2
}  // namespace quorvex::testsupport
