/*
 * One thread accepts connections and gives each its own worker, which reads a request, calls the
 * handler, records the request and writes the reply, then loops on the same connection. One mutex
 * guards the records and the stop flag, and one condition variable wakes both tests waiting for a
 * count and workers held until the stop. The destructor sets the flag, shuts the sockets down to
 * unblock the threads, and joins them before it frees the TLS context.
 */
#pragma once
// A scripted HTTPS (or plain HTTP) peer on 127.0.0.1 for client tests: a
// small HTTP/1.1 server that answers through a handler, records what it
// received, and can hold a request or a connection unanswered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/locked.h"
#include "support/pki.h"

namespace quorvex::testsupport {

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case and the first match wins; a missing header and an empty one
  // both give "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return "";
  }
};

// serve() writes Content-Length itself from body, so headers holds only what comes besides it.
struct ServerReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;    // never answer; the connection is held until the server stops
  bool cutBody = false;  // announce the whole body, send half of it, then drop the connection
};

// The handler runs on worker threads without mu_ held, so calls for different connections can
// overlap and state it shares needs its own lock.
class TestServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  // tls null: plain HTTP. Otherwise the server presents tls->cert and
  // selects "http/1.1" by ALPN.
  TestServer(Handler h, const KeyPair* tls) : handler_(std::move(h)) {
    // A client that drops a connection must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, tls->key.get());
      SSL_CTX_set_alpn_select_cb(ctx_, &TestServer::selectALPN, this);
    }
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 64) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    // sin_port was left 0 for bind, so the kernel's choice has to be read back.
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor body, when the members declared after acceptor_, such as mu_ and
    // conns_, already exist.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      // Only shut down, not closed: this wakes a worker blocked in a read, and the worker then
      // closes its own descriptor.
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(lfd_, SHUT_RDWR);
    // Joined before the workers because this thread alone adds to workers_. The lock must be free
    // by now, as ending workers take it.
    acceptor_.join();
    close(lfd_);
    for (auto& t : workers_) t.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", ctx_ ? "https" : "http", port_, path);
  }

  std::vector<ServerRequest> Requests() const { return testsupport::Locked(mu_, requests_); }
  int Connections() const { return testsupport::Locked(mu_, connections_); }
  std::vector<std::string> OfferedALPN() const { return testsupport::Locked(mu_, alpn_); }
  // Waits until n requests have arrived (whole request read).
  void WaitRequests(std::size_t n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return requests_.size() >= n; });
  }
  // Waits until n connections were accepted (a handshake may still be due).
  void WaitConnections(int n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return connections_ >= n; });
  }

  // Accept connections but never read or answer them.
  void SetSilent(bool s) {
    std::lock_guard lk(mu_);
    silent_ = s;
  }

 private:
  // The offer is a list of names, each after a length byte. For 2 "h2" 8 "http/1.1", i goes from 0
  // to 3, found is 3, and the answer is the 8 bytes from offset 4.
  static int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    int found = -1;
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inlen;) {
      unsigned len = in[i];
      std::string p(reinterpret_cast<const char*>(in + i + 1), len);
      if (p == "http/1.1") found = static_cast<int>(i);
      offered.push_back(std::move(p));
      i += 1 + len;
    }
    {
      std::lock_guard lk(self->mu_);
      // Replaces the earlier list, so OfferedALPN() shows the latest handshake that offered any.
      self->alpn_ = offered;
    }
    // NOACK lets the handshake go on with no protocol selected.
    if (found < 0) return SSL_TLSEXT_ERR_NOACK;
    *out = in + found + 1;
    *outlen = in[found];
    return SSL_TLSEXT_ERR_OK;
  }

  void acceptLoop() {
    for (;;) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      // Checked under the same lock the destructor sets it under, so a new connection is either in
      // conns_ for its shutdown or closed here.
      if (stopping_) {
        close(fd);
        return;
      }
      conns_.push_back(fd);
      ++connections_;
      cv_.notify_all();
      // silent_ is copied at accept time, so SetSilent() affects only connections accepted later.
      workers_.emplace_back([this, fd, silent = silent_] { serve(fd, silent); });
    }
  }

  // Reads/writes through TLS or the plain socket.
  struct Conn {
    int fd;
    SSL* ssl;
    int read(char* b, int n) {
      return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n));
    }
    // Loops because one write may take only part of the data; false means the connection is of no
    // more use.
    bool write(const std::string& s) {
      std::size_t off = 0;
      while (off < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                    : static_cast<int>(::write(fd, s.data() + off, s.size() - off));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    }
  };

  void holdUntilStop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopping_; });
  }

  void serve(int fd, bool silent) {
    if (silent) holdUntilStop();
    SSL* ssl = nullptr;
    if (!silent && ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ssl = nullptr;
        // Reused to skip the request loop, so a failed handshake goes straight to closing the
        // socket.
        silent = true;
      }
    }
    Conn c{fd, ssl};
    // Outlives each request, since a read may also bring the start of the next one.
    std::string in;
    while (!silent) {
      ServerRequest req;
      if (!readRequest(c, in, req)) break;
      // Runs before the request is recorded, so once WaitRequests(n) returns, the handler has
      // finished for those n, though their replies may not be written yet. A handler waiting for
      // its own request would block forever.
      ServerReply rep = handler_(req);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      if (rep.stall) {
        holdUntilStop();
        break;
      }
      // The length is that of the full body even for HEAD and cutBody: a 10-byte body cut short
      // announces 10 and sends 5.
      std::string out =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", rep.status, rep.body.size());
      for (const auto& [k, v] : rep.headers) out += fmt::format("{}: {}\r\n", k, v);
      out += "\r\n";
      if (req.method != "HEAD")
        out += rep.cutBody ? rep.body.substr(0, rep.body.size() / 2) : rep.body;
      if (!c.write(out) || rep.cutBody) break;
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lk(mu_);
    // Removed before the close and under the lock, so the destructor can't shut down a descriptor
    // number that has since been reused.
    std::erase(conns_, fd);
    close(fd);
  }

  // Returns false when the peer closes or a read fails, even midway through a request; such a
  // request is not recorded.
  static bool readRequest(Conn& c, std::string& in, ServerRequest& req) {
    char buf[16384];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = c.read(buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    // lineEnd is the line break before the header being read; it becomes npos after the last one,
    // or at once when there are none.
    while (lineEnd != std::string::npos) {
      std::size_t next = head.find("\r\n", lineEnd + 2);
      std::string line = head.substr(
          lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      lineEnd = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    // Without Content-Length the body is empty and whatever follows the head counts as the next
    // request.
    if (auto cl = req.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (in.size() < length) {
      int n = c.read(buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    req.body = in.substr(0, length);
    in.erase(0, length);
    return true;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // joined at stop; guarded by mu_ while running
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool silent_ = false;
  std::vector<int> conns_;
  // Total accepted so far; unlike conns_, it doesn't shrink when a connection ends.
  int connections_ = 0;
  std::vector<ServerRequest> requests_;
  std::vector<std::string> alpn_;
};

}  // namespace quorvex::testsupport
