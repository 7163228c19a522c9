#pragma once
// Peers for the materializer's tests, all on 127.0.0.1 with a throwaway
// certificate: an HTTPS asset server built on the node's own server module
// (routes, request counts, a gate that holds answers back), a raw TLS peer
// that stops in the middle of a body, and an inotify counter of the opens of
// one file name.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.h"
#include "support/https_peer.h"
#include "support/locked.h"
#include "support/tempdir.h"

namespace quorvex::assets::testing {

using testsupport::TestPKI;

class AssetServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    bool gated = false;  // answered only once Release() was called
  };

  AssetServer() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.certPem = TestPKI::Get().leaf.certPEM;
    o.keyPem = TestPKI::Get().leaf.keyPEM;
    o.handler = [this](http::ServerRequest& r) { return handle(r); };
    auto s = http::Server::Start(std::move(o));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
  }
  ~AssetServer() { Release(); }

  std::string URL(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", server_->Port(), path);
  }
  void Serve(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  int Count(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  int Total() const { return testsupport::Locked(mu_, total_); }
  std::string LastAuthorization() const { return testsupport::Locked(mu_, lastAuth_); }
  // Waits until n requests have arrived in all.
  void WaitTotal(int n) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return total_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  http::ServerResponse handle(http::ServerRequest& r) {
    Route route{.status = 404, .body = "404 page not found\n"};
    {
      std::unique_lock lk(mu_);
      ++counts_[r.path];
      ++total_;
      lastAuth_ = std::string(r.headers.Get("Authorization").value_or(""));
      if (auto it = routes_.find(r.path); it != routes_.end()) route = it->second;
    }
    cv_.notify_all();
    if (route.gated) {
      auto wake = r.ctx.AfterFunc([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_ || r.ctx.Done(); });
    }
    http::ServerResponse resp;
    resp.status = route.status;
    resp.headers.Set("Content-Type", "application/octet-stream");
    resp.body = std::move(route.body);
    return resp;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  std::string lastAuth_;
  bool released_ = false;
  std::unique_ptr<http::Server> server_;  // last: stopped before the state above goes
};

// Accepts one HTTPS connection, answers 200 with a Content-Length of
// `declared` bytes, sends `sent` bytes of them and then holds the connection
// until the peer is destroyed.
class StallingPeer {
 public:
  StallingPeer(std::size_t declared, std::string sent)
      : declared_(declared), sent_(std::move(sent)) {
    const auto& leaf = TestPKI::Get().leaf;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingPeer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  std::string URL(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

 private:
  void serve() {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", declared_);
      out += sent_;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_; });
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }

  std::size_t declared_;
  std::string sent_;
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Counts the opens of one file name inside a directory, by whatever process.
class OpenCounter {
 public:
  OpenCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("inotify");
  }
  ~OpenCounter() { ::close(fd_); }
  // Opens seen so far; the kernel queues an event before open returns.
  int Opens() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && name_ == ev->name) ++opens_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opens_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int opens_ = 0;
};

}  // namespace quorvex::assets::testing
