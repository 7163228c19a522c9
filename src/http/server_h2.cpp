// HTTP/2 over TLS with an nghttp2 server session driven by memory buffers:
// bytes read from TLS go into nghttp2_session_mem_recv, bytes nghttp2 wants
// sent come out of nghttp2_session_mem_send. Each stream's request goes to
// the worker pool on its own, so streams never wait for one another; answer
// bodies are pulled by nghttp2 through a data provider as flow control allows.
#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "http/server_internal.h"

namespace quorvex::http {

namespace {

constexpr std::size_t kHeaderBytesLimit = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxStreams = 100;
// Request body bytes of an early-answered stream read and dropped before
// the stream is reset: enough for a client that finishes its upload before
// reading the answer, far below what a hostile one would send.
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;
// Against rapid reset: a burst of this many RST_STREAM frames from the
// peer, then this many a second, before the connection is torn down.
constexpr std::uint64_t kResetBurst = 1000, kResetRate = 33;
// Against a CONTINUATION flood: frames allowed after a HEADERS frame.
constexpr std::size_t kMaxContinuations = 8;

struct H2Stream {
  std::int32_t id = 0;
  ServerRequest req;
  std::size_t headerBytes = 0;
  bool headersDone = false;
  bool dispatched = false;  // handed to a handler, or answered without one
  bool counted = false;     // counts as a request in progress
  // Answered before its request ended: what it still sends is dropped, up
  // to kDrainBytes or until drainUntil, then it is reset.
  bool draining = false;
  std::size_t drained = 0;
  std::chrono::steady_clock::time_point drainUntil;
  std::size_t maxBody = 0;
  bool slow = false;
  base::CancelFunc cancel;
  // The answer body being sent.
  std::string body;
  std::optional<FileSlice> file;
  std::int64_t pos = 0;
};

bool connectionSpecific(std::string_view name) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Stream>
class H2Session : public Connection {
 public:
  H2Session(Server::Impl& server, std::unique_ptr<Stream> s, Strand strand)
      : Connection(server, std::move(strand)), stream_(std::move(s)) {
    remote_ = RemoteAddr(*stream_);
  }

  ~H2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  bool Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::onStreamClose);
    // Clients do send values with a trailing blank ("Bearer "); answer them
    // as HTTP/1.1 would, value trimmed, rather than resetting the stream.
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);
    // Closed streams are kept only for priorities, which we do not use; a
    // rapid-reset peer would otherwise fill that list.
    nghttp2_option_set_no_closed_streams(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderBytesLimit}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  void Start() {
    armIdleTimer();
    flush();
    read();
  }

  void BeginShutdown() override {
    if (closed_ || goawaySent_) return;
    goawaySent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    flush();
  }

  void ForceClose() override { close(false); }

 private:
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  void read() {
    readPending_ = true;
    auto keep = shared_from_this();
    stream_->async_read_some(
        asio::buffer(in_), [this, keep](boost::system::error_code ec, std::size_t n) {
          readPending_ = false;
          if (lingering_) {
            if (!ec) return read();
            if (linger_) linger_->cancel();
            return;
          }
          if (closed_) return;
          if (ec) return close(false);
          inRecv_ = true;
          ssize_t rv =
              nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.data()), n);
          inRecv_ = false;
          if (rv < 0) return close(false);
          flush();
          if (lingering_ || (!closed_ && nghttp2_session_want_read(session_) != 0)) read();
        });
  }

  // Sends whatever nghttp2 has queued, batch by batch; closes the
  // connection once nghttp2 wants neither to read nor to write.
  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close(false);
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        close(true);
      }
      return;
    }
    writing_ = true;
    auto keep = shared_from_this();
    asio::async_write(*stream_, asio::buffer(out_),
                      [this, keep](boost::system::error_code ec, std::size_t) {
                        writing_ = false;
                        if (closed_) return;
                        if (ec) return close(false);
                        flush();
                      });
  }

  // Graceful: the session is finished (GOAWAY sent, no streams left). Send
  // FIN and drain what the peer still sends until it closes too, a moment
  // at most, so that no unread byte makes our kernel answer with a reset
  // that could destroy the last frames before the peer has read them.
  void close(bool graceful) {
    if (closed_) return;
    closed_ = true;
    idleTimer_.cancel();
    drainTimer_.cancel();
    for (auto& [id, st] : streams_) {
      if (st->cancel) st->cancel();
    }
    boost::system::error_code ignored;
    if (!graceful) {
      stream_->lowest_layer().close(ignored);
      return;
    }
    lingering_ = true;
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    linger_.emplace(strand_, std::chrono::seconds(2));
    auto keep = shared_from_this();
    linger_->async_wait([this, keep](boost::system::error_code) {
      boost::system::error_code ignore;
      stream_->lowest_layer().close(ignore);
    });
    if (!readPending_) read();
  }

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.protoMajor = 2;
    st->req.remoteAddr = s.remote_;
    s.streams_[st->id] = std::move(st);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = self(user).find(frame->hd.stream_id);
    if (st == nullptr || st->dispatched) return 0;
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view raw(reinterpret_cast<const char*>(value), valuelen);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string v(raw);
    if (n == ":method") {
      st->req.method = std::move(v);
    } else if (n == ":path") {
      st->req.target = std::move(v);
    } else if (n == ":authority") {
      st->req.headers.Add("Host", std::move(v));
    } else if (!n.starts_with(':')) {
      st->req.headers.Add(std::string(n), std::move(v));
    }
    return 0;
  }

  // Bytes of a stream answered early are dropped as they come (their flow
  // control is still credited by nghttp2).
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    auto& s = self(user);
    H2Stream* st = s.find(id);
    if (st == nullptr) return 0;
    if (st->draining) {
      st->drained += len;
      // Only once our answer is out, or the reset would overtake it.
      if (st->drained > kDrainBytes &&
          nghttp2_session_get_stream_local_close(s.session_, id) == 1) {
        s.reset(*st);
      }
      return 0;
    }
    if (st->dispatched) return 0;
    if (st->req.body.size() + len > st->maxBody) {
      st->req.body.clear();
      st->req.body.shrink_to_fit();
      s.answerEarly(*st, TextError(413, "http: request body too large"));
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& s = self(user);
    H2Stream* st = s.find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone) s.onRequestHeaders(*st);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (!st->dispatched) s.dispatch(*st);
    return 0;
  }

  // Once a stream's whole header block is in: judge it before any body.
  void onRequestHeaders(H2Stream& st) {
    st.headersDone = true;
    st.counted = true;
    if (active_++ == 0) idleTimer_.cancel();
    if (st.req.method.empty() || !ParseTarget(st.req)) {
      return answerEarly(st, TextError(400, "400 Bad Request"));
    }
    Admission adm = server_.admit(st.req);
    if (adm.refuse) return answerEarly(st, std::move(*adm.refuse));
    st.maxBody = adm.maxBodyBytes;
    st.slow = adm.slow;
  }

  // Answers without a handler; the stream no longer counts as work in
  // progress. A body still on its way is dropped as it arrives for a while
  // rather than reset at once: curl (7.88) takes a RST_STREAM with NO_ERROR
  // during its upload for a failure and throws the answer away. A peer
  // that goes on past the drain limits is reset (NO_ERROR: its request was
  // answered).
  void answerEarly(H2Stream& st, ServerResponse resp) {
    st.dispatched = true;
    st.draining = true;
    st.drainUntil = std::chrono::steady_clock::now() + server_.options().drainTimeout;
    uncount(st);
    ServerRequest req;
    req.method = st.req.method;
    respond(st, PrepareResponse(req, std::move(resp)));
    if (!drainTimerArmed_) armDrainTimer(st.drainUntil);
  }

  void uncount(H2Stream& st) {
    if (!st.counted) return;
    st.counted = false;
    if (--active_ == 0) armIdleTimer();
  }

  void reset(H2Stream& st) {
    st.draining = false;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_NO_ERROR);
  }

  // Resets the streams whose drain time is over, then waits for the next.
  void armDrainTimer(std::chrono::steady_clock::time_point at) {
    if (closed_) return;
    drainTimerArmed_ = true;
    drainTimer_.expires_at(at);
    std::weak_ptr<Connection> weak = shared_from_this();
    drainTimer_.async_wait([this, weak](const boost::system::error_code& ec) {
      auto keep = weak.lock();
      if (!keep) return;
      drainTimerArmed_ = false;
      if (ec || closed_) return;
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [id, st] : streams_) {
        if (!st->draining) continue;
        if (st->drainUntil <= now) {
          reset(*st);
        } else if (!next || st->drainUntil < *next) {
          next = st->drainUntil;
        }
      }
      if (next) armDrainTimer(*next);
      flush();
    });
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    if (it->second->cancel) it->second->cancel();
    s.uncount(*it->second);
    s.streams_.erase(it);
    return 0;
  }

  // While no request is in progress, the next one's headers must come
  // within the header time limit, or the connection is closed.
  void armIdleTimer() {
    if (closed_) return;
    idleTimer_.expires_after(server_.options().headerTimeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    idleTimer_.async_wait([this, weak](const boost::system::error_code& ec) {
      auto keep = weak.lock();
      if (ec || !keep || active_ != 0) return;
      close(false);
    });
  }

  void dispatch(H2Stream& st) {
    st.dispatched = true;
    auto [ctx, cancel] = server_.requestContext();
    st.req.ctx = ctx;
    st.cancel = cancel;
    auto keep = std::static_pointer_cast<H2Session>(shared_from_this());
    std::int32_t id = st.id;
    ServerRequest req = std::move(st.req);
    st.req = ServerRequest{};
    server_.dispatch(strand_, std::move(req), st.slow, [keep, id](WireResponse w) {
      if (keep->closed_) return;
      // The stream may have been reset while its handler ran.
      if (H2Stream* s = keep->find(id)) keep->respond(*s, std::move(w));
    });
  }

  void respond(H2Stream& st, WireResponse w) {
    std::vector<std::string> keep;  // names and values outlive the submit
    keep.reserve(2 * w.headers.fields().size() + 2);
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string name, std::string value) {
      keep.push_back(std::move(name));
      const std::string& n = keep.back();
      keep.push_back(std::move(value));
      const std::string& v = keep.back();
      nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                     const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::to_string(w.status));
    for (const auto& f : w.headers.fields()) {
      if (connectionSpecific(f.name)) continue;
      add(lower(f.name), f.value);
    }
    bool hasBody = !w.headOnly && (w.file ? w.file->length > 0 : !w.body.empty());
    st.body = std::move(w.body);
    st.file = std::move(w.file);
    st.pos = 0;
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = &H2Session::readBody;
    int rv =
        nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), hasBody ? &prd : nullptr);
    if (rv != 0)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    // Inside nghttp2's receive callbacks the reader flushes once it returns.
    if (!inRecv_) flush();
  }

  // nghttp2 asks for at most length bytes, as the flow-control windows allow;
  // a file is read chunk by chunk, never whole.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (st->file) {
      ssize_t n = ReadSlice(*st->file, st->pos, reinterpret_cast<char*>(buf), length);
      if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      st->pos += n;
      if (st->pos >= st->file->length) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return n;
    }
    size_t left = st->body.size() - static_cast<size_t>(st->pos);
    size_t n = std::min(left, length);
    std::memcpy(buf, st->body.data() + st->pos, n);
    st->pos += static_cast<std::int64_t>(n);
    if (static_cast<size_t>(st->pos) >= st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<Stream> stream_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16 * 1024> in_{};
  std::string out_;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  bool writing_ = false;
  bool goawaySent_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  bool readPending_ = false;
  std::optional<asio::steady_timer> linger_;
  asio::steady_timer idleTimer_{strand_};
  asio::steady_timer drainTimer_{strand_};
  bool drainTimerArmed_ = false;
  std::size_t active_ = 0;  // streams whose headers are in and that are not answered
  bool inRecv_ = false;
};

template <class Stream>
void start(Server::Impl& server, std::unique_ptr<Stream> stream, Strand strand) {
  auto s = std::make_shared<H2Session<Stream>>(server, std::move(stream), strand);
  if (!s->Init() || !server.registerConn(s)) return s->ForceClose();
  s->Start();
}

}  // namespace

void StartH2(Server::Impl& server, std::unique_ptr<TlsStream> stream, Strand strand) {
  start(server, std::move(stream), std::move(strand));
}

void StartH2(Server::Impl& server, std::unique_ptr<MemoryStream> stream, Strand strand) {
  start(server, std::move(stream), std::move(strand));
}

}  // namespace quorvex::http
