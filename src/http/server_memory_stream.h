#pragma once
// A connection's byte stream held in memory, in place of a TLS socket: the
// client's bytes are all known up front, what the server writes is kept.
// Reads past the end wait until the client is said to have closed. Every
// completion is posted to the connection's strand, as a socket's would be.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <utility>  // boost 1.74 asio needs it before its own headers

#include <boost/asio.hpp>

namespace quorvex::http {

// What the driver and the stream share (the stream is owned by its session).
struct MemoryPipe {
  std::string in;
  std::size_t read = 0;  // bytes of in already delivered
  std::string out;
  bool inClosed = false;  // the client has closed its side
  bool outClosed = false;
  bool open = true;
  // A read that found no byte left, woken by the client's close or the
  // stream's (with operation_aborted).
  std::function<void(const boost::system::error_code&)> parked;

  // The client closes its side.
  void EndInput() {
    inClosed = true;
    wake({});
  }
  void wake(const boost::system::error_code& ec) {
    if (!parked) return;
    auto p = std::move(parked);
    parked = nullptr;
    p(ec);
  }
  std::size_t take(boost::asio::mutable_buffer into) {
    std::string_view rest = std::string_view(in).substr(read);
    std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(rest.data(), rest.size()));
    read += n;
    return n;
  }
};

class MemoryStream {
 public:
  using executor_type = boost::asio::strand<boost::asio::io_context::executor_type>;
  using lowest_layer_type = MemoryStream;

  MemoryStream(executor_type ex, std::shared_ptr<MemoryPipe> pipe)
      : ex_(std::move(ex)), pipe_(std::move(pipe)) {}

  executor_type get_executor() { return ex_; }
  MemoryStream& lowest_layer() { return *this; }
  const MemoryStream& lowest_layer() const { return *this; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer into = *boost::asio::buffer_sequence_begin(buffers);
    Done done = wrap(std::forward<Handler>(handler));
    if (!pipe_->open) return complete(ex_, done, boost::asio::error::bad_descriptor, 0);
    if (into.size() == 0) return complete(ex_, done, {}, 0);
    if (pipe_->read < pipe_->in.size()) return complete(ex_, done, {}, pipe_->take(into));
    if (pipe_->inClosed) return complete(ex_, done, boost::asio::error::eof, 0);
    pipe_->parked = [ex = ex_, done, into, pipe = pipe_.get()](boost::system::error_code ec) {
      std::size_t n = ec ? 0 : pipe->take(into);
      if (!ec && n == 0) ec = boost::asio::error::eof;
      complete(ex, done, ec, n);
    };
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    boost::asio::const_buffer from = *boost::asio::buffer_sequence_begin(buffers);
    Done done = wrap(std::forward<Handler>(handler));
    if (!pipe_->open) return complete(ex_, done, boost::asio::error::bad_descriptor, 0);
    if (pipe_->outClosed) return complete(ex_, done, boost::asio::error::broken_pipe, 0);
    pipe_->out.append(static_cast<const char*>(from.data()), from.size());
    complete(ex_, done, {}, from.size());
  }

  bool is_open() const { return pipe_->open; }
  void close(boost::system::error_code&) {
    pipe_->open = false;
    pipe_->wake(boost::asio::error::operation_aborted);
  }
  void shutdown(boost::asio::socket_base::shutdown_type, boost::system::error_code&) {
    pipe_->outClosed = true;
  }

 private:
  using Done = std::function<void(const boost::system::error_code&, std::size_t)>;

  // Beast's and Asio's operations are move-only; one shared copy is called
  // once.
  template <class Handler>
  static Done wrap(Handler&& handler) {
    auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    return [h](const boost::system::error_code& ec, std::size_t n) { (*h)(ec, n); };
  }

  static void complete(const executor_type& ex, const Done& done, boost::system::error_code ec,
                       std::size_t n) {
    boost::asio::post(ex, [done, ec, n] { done(ec, n); });
  }

  executor_type ex_;
  std::shared_ptr<MemoryPipe> pipe_;
};

}  // namespace quorvex::http
