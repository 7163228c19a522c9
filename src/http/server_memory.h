#pragma once
// The server's HTTP/1.1 and HTTP/2 sessions driven from memory instead of
// TLS connections, on the calling thread: a client's bytes in, the server's
// bytes out, with the same admission and handlers as a served connection
// (run on the calling thread rather than the worker pool). For fuzzing the
// protocol handling and what stands behind it at memory speed.
#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"

namespace quorvex::http {

enum class MemoryProtocol { Http1, Http2 };

struct MemoryExchange {
  std::string out;      // every byte the server wrote
  bool closed = false;  // the server closed the connection in the end
};

class MemoryServer {
 public:
  // opts.addr, certPem, keyPem and ioThreads are not used.
  explicit MemoryServer(ServerOptions opts);
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;
  ~MemoryServer();

  // Serves one connection. The client sends clientBytes (for HTTP/2 the
  // connection preface included), waits until the server has nothing left
  // to do, then closes its side.
  MemoryExchange Serve(MemoryProtocol proto, std::string_view clientBytes);

 private:
  std::shared_ptr<Server::Impl> impl_;
};

}  // namespace quorvex::http
