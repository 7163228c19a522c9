/*
 * Runs one HTTP session over an in-memory pipe by polling the server's I/O context on the calling
 * thread until nothing is ready.
 */
#include "http/server_memory.h"

#include "http/server_internal.h"

namespace quorvex::http {

void LingerClose(std::shared_ptr<Connection>, MemoryStream& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

void CloseTls(std::shared_ptr<Connection>, MemoryStream& s, bool) {
  boost::system::error_code ignored;
  s.close(ignored);
}

std::string RemoteAddr(const MemoryStream&) { return "192.0.2.1:40000"; }

MemoryServer::MemoryServer(ServerOptions opts)
    : impl_(std::make_shared<Server::Impl>(std::move(opts))) {
  impl_->runHandlersInline();
}

MemoryServer::~MemoryServer() { impl_->stopThreads(); }

MemoryExchange MemoryServer::Serve(MemoryProtocol proto, std::string_view clientBytes) {
  asio::io_context& ioc = impl_->ioc();
  auto pipe = std::make_shared<MemoryPipe>();
  pipe->in.assign(clientBytes);
  Strand strand = asio::make_strand(ioc);
  auto stream = std::make_unique<MemoryStream>(strand, pipe);
  if (proto == MemoryProtocol::Http2) {
    StartH2(*impl_, std::move(stream), strand);
  } else {
    StartH1(*impl_, std::move(stream), strand);
  }
  for (;;) {
    // A context that ran out of work stays stopped, and poll would then run nothing, even handlers
    // queued since.
    if (ioc.stopped()) ioc.restart();
    // Poll does not wait, so a timer that has not expired yet, such as an idle timeout, does not
    // hold up the loop.
    if (ioc.poll() > 0) continue;
    if (pipe->inClosed) break;
    pipe->EndInput();
  }
  return MemoryExchange{std::move(pipe->out), !pipe->open};
}

}  // namespace quorvex::http
