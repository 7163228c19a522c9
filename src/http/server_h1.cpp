// HTTP/1.1 over TLS with Beast: one request at a time per connection. While
// a handler runs, a read stays pending so a client that goes away cancels
// the request's context; bytes it brings are kept for the next request.
#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/server_internal.h"

namespace quorvex::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Header values must not be able to start a new header line.
std::string sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

template <class Stream>
class H1Session : public Connection {
 public:
  H1Session(Server::Impl& server, std::unique_ptr<Stream> s, Strand strand)
      : Connection(server, std::move(strand)), stream_(std::move(s)) {
    remote_ = RemoteAddr(*stream_);
  }

  void Start() { readRequest(); }

  void BeginShutdown() override {
    shutdown_ = true;
    // Idle: nothing of a next request has arrived, so nothing is lost.
    if (idle_) close(false);
  }

  void ForceClose() override { close(false); }

 private:
  // Makes sure at least one byte of a request is buffered, then parses it.
  void readRequest() {
    if (closed_) return;
    if (!headerTimerArmed_) armHeaderTimer();
    if (buffer_.size() == 0) {
      if (shutdown_) return close(true);
      idle_ = true;
      if (!readPending_) startRead();
      resumeAfterRead_ = true;
      return;
    }
    idle_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Set per request once the headers are judged (no "none" here: Boost 1.74
    // compares a Content-Length against an empty limit as exceeding it).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    bhttp::async_read_header(*stream_, buffer_, *parser_,
                             [this, self](beast::error_code ec, std::size_t) { onHeader(ec); });
  }

  // From the moment a request is awaited until its headers are in; an idle
  // keep-alive connection counts as awaiting one.
  void armHeaderTimer() {
    headerTimerArmed_ = true;
    headerTimer_.expires_after(server_.options().headerTimeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    headerTimer_.async_wait([this, weak](const boost::system::error_code& ec) {
      auto keep = weak.lock();
      if (ec || !keep || !headerTimerArmed_) return;
      close(false);
    });
  }

  void disarmHeaderTimer() {
    headerTimerArmed_ = false;
    headerTimer_.cancel();
  }

  void startRead() {
    readPending_ = true;
    auto self = shared_from_this();
    stream_->async_read_some(buffer_.prepare(16 * 1024),
                             [this, self](beast::error_code ec, std::size_t n) {
                               readPending_ = false;
                               if (ec) {
                                 peerGone_ = true;
                                 if (cancel_) cancel_();
                                 if (!busy_) close(false);
                                 return;
                               }
                               buffer_.commit(n);
                               if (resumeAfterRead_) {
                                 resumeAfterRead_ = false;
                                 readRequest();
                               }
                             });
  }

  void onHeader(beast::error_code ec) {
    disarmHeaderTimer();
    if (ec) return badRequest(ec);
    auto& msg = parser_->get();
    pending_ = ServerRequest{};
    pending_.method = std::string(msg.method_string());
    pending_.target = std::string(msg.target());
    pending_.protoMajor = 1;
    pending_.remoteAddr = remote_;
    for (const auto& f : msg) {
      pending_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    keepAlive_ = parser_->keep_alive();
    http10_ = msg.version() < 11;
    if (!ParseTarget(pending_)) return reject(400, "400 Bad Request");
    // Judged on the headers alone: a refused request's body is never read.
    Admission adm = server_.admit(pending_);
    if (adm.refuse) return refuse(std::move(*adm.refuse));
    auto length = parser_->content_length();
    if (length && *length > adm.maxBodyBytes) return reject(413, "http: request body too large");
    parser_->body_limit(adm.maxBodyBytes);
    slow_ = adm.slow;
    auto expect = msg[bhttp::field::expect];
    if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue") &&
        !parser_->is_done()) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto self = shared_from_this();
      asio::async_write(*stream_, asio::buffer(cont),
                        [this, self](beast::error_code e, std::size_t) {
                          if (e) return close(false);
                          readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = shared_from_this();
    bhttp::async_read(*stream_, buffer_, *parser_, [this, self](beast::error_code ec, std::size_t) {
      if (ec) return badRequest(ec);
      onRequest();
    });
  }

  void badRequest(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return reject(413, "http: request body too large");
    if (ec == bhttp::error::header_limit) return reject(431, "431 Request Header Fields Too Large");
    bool malformed = ec.category() == beast::error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) return reject(400, "400 Bad Request");
    close(false);  // the peer went away or the connection is being closed
  }

  // An answer written without a handler, after which the connection closes
  // (with what is left of the request unread).
  void reject(int status, std::string_view msg) { refuse(TextError(status, msg)); }

  void refuse(ServerResponse resp) {
    ServerRequest req;
    req.method = pending_.method.empty() ? "GET" : pending_.method;
    keepAlive_ = false;
    linger_ = true;
    busy_ = true;
    write(PrepareResponse(req, std::move(resp)));
  }

  void onRequest() {
    ServerRequest req = std::move(pending_);
    pending_ = ServerRequest{};
    req.body = std::move(parser_->get().body());
    parser_.reset();
    auto [ctx, cancel] = server_.requestContext();
    req.ctx = ctx;
    cancel_ = cancel;
    busy_ = true;
    if (buffer_.size() == 0 && !readPending_) startRead();
    auto self = std::static_pointer_cast<H1Session>(shared_from_this());
    server_.dispatch(strand_, std::move(req), slow_,
                     [self](WireResponse w) { self->onResponse(std::move(w)); });
  }

  void onResponse(WireResponse w) {
    if (closed_ || peerGone_) return finishRequest(false);
    write(std::move(w));
  }

  void write(WireResponse w) {
    bool keep = keepAlive_ && !shutdown_ && !closed_;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", w.status, StatusText(w.status));
    for (const auto& f : w.headers.fields()) {
      if (EqualFold(f.name, "Connection")) {
        if (EqualFold(f.value, "close")) keep = false;
        continue;
      }
      head += fmt::format("{}: {}\r\n", sanitize(f.name), sanitize(f.value));
    }
    if (!keep) {
      head += "Connection: close\r\n";
    } else if (http10_) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    out_ = std::move(head);
    if (!w.file) out_ += w.body;
    file_ = std::move(w.file);
    filePos_ = 0;
    keepAlive_ = keep;
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(out_),
                      [this, self](beast::error_code ec, std::size_t) {
                        if (ec) return finishRequest(false);
                        writeFileChunk();
                      });
  }

  // Streams the file in chunks; only one chunk is ever in memory.
  void writeFileChunk() {
    if (!file_ || filePos_ >= file_->length) return finishRequest(keepAlive_);
    out_.resize(kChunk);
    ssize_t n = ReadSlice(*file_, filePos_, out_.data(), out_.size());
    if (n <= 0) return finishRequest(false);  // the length promised can no longer be kept
    out_.resize(static_cast<size_t>(n));
    filePos_ += n;
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(out_),
                      [this, self](beast::error_code ec, std::size_t) {
                        if (ec) return finishRequest(false);
                        writeFileChunk();
                      });
  }

  void finishRequest(bool keep) {
    busy_ = false;
    file_.reset();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (!keep || peerGone_ || closed_) return close(!peerGone_);
    readRequest();
  }

  void close(bool graceful) {
    if (closed_) return;
    closed_ = true;
    disarmHeaderTimer();
    if (cancel_) cancel_();
    if (linger_ && graceful && !readPending_) return LingerClose(shared_from_this(), *stream_);
    // A pending read and a TLS shutdown cannot run side by side.
    CloseTls(shared_from_this(), *stream_, graceful && !readPending_);
  }

  std::unique_ptr<Stream> stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  ServerRequest pending_;  // the request whose headers are in
  asio::steady_timer headerTimer_{strand_};
  bool headerTimerArmed_ = false;
  bool slow_ = false;
  bool linger_ = false;  // a request body was left unread
  std::string out_;
  std::optional<FileSlice> file_;
  std::int64_t filePos_ = 0;
  base::CancelFunc cancel_;
  bool idle_ = false;             // waiting for the first byte of a request
  bool readPending_ = false;      // a raw read is in flight
  bool resumeAfterRead_ = false;  // parse once that read completes
  bool busy_ = false;             // a request is being handled or answered
  bool peerGone_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool shutdown_ = false;
  bool closed_ = false;
};

template <class Stream>
void start(Server::Impl& server, std::unique_ptr<Stream> stream, Strand strand) {
  auto s = std::make_shared<H1Session<Stream>>(server, std::move(stream), strand);
  if (!server.registerConn(s)) return s->ForceClose();
  s->Start();
}

}  // namespace

void StartH1(Server::Impl& server, std::unique_ptr<TlsStream> stream, Strand strand) {
  start(server, std::move(stream), std::move(strand));
}

void StartH1(Server::Impl& server, std::unique_ptr<MemoryStream> stream, Strand strand) {
  start(server, std::move(stream), std::move(strand));
}

}  // namespace quorvex::http
