// Serves "ok" on 127.0.0.1 with a descriptor limit only a few above what it
// already holds, so that a test can drive accept into EMFILE. Prints
// "port <n>", then "accept error: <text>" for every accept error reported;
// runs until killed.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http/server.h"

namespace {
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s cert.pem key.pem spare-descriptors\n", argv[0]);
    return 2;
  }
  using namespace quorvex;
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.certPem = readFile(argv[1]);
  o.keyPem = readFile(argv[2]);
  o.handshakeTimeout = std::chrono::minutes(5);  // the test's idle connections hold their slots
  o.handler = [](http::ServerRequest&) { return http::TextError(200, "ok"); };
  o.onAcceptError = [](const base::Error& e) {
    std::printf("accept error: %s\n", e.message().c_str());
    std::fflush(stdout);
  };
  auto s = http::Server::Start(std::move(o));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(highest + 1 + std::atoi(argv[3]));
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  std::printf("port %d\n", (*s)->Port());
  std::fflush(stdout);
  for (;;) pause();
}
