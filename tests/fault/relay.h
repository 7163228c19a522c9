#pragma once
// A TCP relay on loopback between the agent and its control plane, to play
// the network's faults: down (every connection is reset at once), a tarpit
// (the control plane's bytes come one a second) or another upstream (a
// control plane with a certificate from another CA). It counts the
// connections the agent makes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/raw_tls_client.h"

namespace quorvex::fault {

class Relay {
 public:
  enum class Mode { kPass, kDown, kTarpit };

  explicit Relay(std::uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::listen(listen_, 128) == 0) {
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }

  ~Relay() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c.request_stop();
    conns_.clear();
    ::close(listen_);
  }

  std::uint16_t Port() const { return port_; }
  void SetMode(Mode m) { mode_ = m; }
  void SetUpstream(std::uint16_t port) { upstream_ = port; }
  // Connections accepted so far.
  int Attempts() const { return attempts_; }

 private:
  void acceptLoop(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++attempts_;
      if (mode_ == Mode::kDown) {
        reset(fd);
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd](std::stop_token cst) { pipe(cst, fd); });
    }
  }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  // Copies both ways until either side closes, the relay goes down or ends.
  // A new upstream cuts the connections to the old one, as a moved address
  // would.
  void pipe(const std::stop_token& st, int client) {
    const std::uint16_t via = upstream_;
    int up = testsupport::DialTCP(via);
    if (up < 0) {
      reset(client);
      return;
    }
    std::string toClient;
    auto lastDrip = std::chrono::steady_clock::now();
    char buf[16384];
    bool open = true;
    while (open && !st.stop_requested() && mode_ != Mode::kDown && upstream_ == via) {
      const bool tarpit = mode_ == Mode::kTarpit;
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      ::poll(p, 2, 50);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        open = n > 0 && ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(up, buf, sizeof buf);
        if (n > 0) toClient.append(buf, static_cast<std::size_t>(n));
        open = n > 0 || !toClient.empty();
      }
      std::size_t give = toClient.size();
      if (tarpit) {
        auto now = std::chrono::steady_clock::now();
        give = now - lastDrip >= std::chrono::seconds(1) ? std::min<std::size_t>(1, give) : 0;
        if (give) lastDrip = now;
      }
      if (give && ::send(client, toClient.data(), give, MSG_NOSIGNAL) != ssize_t(give))
        open = false;
      toClient.erase(0, give);
    }
    reset(client);
    ::close(up);
  }

  std::atomic<std::uint16_t> upstream_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<int> attempts_{0};
  std::mutex mu_;
  std::list<std::jthread> conns_;
  std::jthread acceptor_;
};

}  // namespace quorvex::fault
