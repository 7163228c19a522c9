/*
 * Runs HTTP transfers for many calling threads on one driver thread that works the libcurl multi
 * handle. RoundTrip puts a Call in Core's queue and wakes the driver; curl's callbacks then fill
 * the Call's head and buffer, and the calling thread drains them into its body function. A full
 * buffer pauses the transfer until the caller has emptied it and asks for a resume. Requests to
 * the driver go through queues under Core's mutex, while results come back under each Call's own
 * mutex.
 */
#include "http/client_curl.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request, shared by the caller's thread and the driver.
struct Call {
  Request req;

  // Driver thread only.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  Response head;
  std::string buf;  // body bytes not yet handed to the caller
  std::size_t bufferLimit = 0;
  bool paused = false;  // the write callback refused bytes; needs a resume
  bool finished = false;
  bool abandoned = false;  // the caller wants no more
  bool ctxDone = false;
  std::string errText;  // set when finished with a failure

  void finish(std::string err) {
    {
      std::lock_guard lk(mu);
      finished = true;
      errText = std::move(err);
    }
    cv.notify_all();
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* c = static_cast<Call*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lk(c->mu);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx).
    c->head = Response{};
    // "HTTP/1.1 200 OK" gives proto "HTTP/1.1" and status 200; with no space the whole line is the
    // proto and status stays 0.
    auto sp = line.find(' ');
    c->head.proto = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      int status = 0;
      for (char ch : line.substr(sp + 1, 3)) {
        if (ch < '0' || ch > '9') break;
        status = status * 10 + (ch - '0');
      }
      c->head.status = status;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    c->head.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* c = static_cast<Call*>(p);
  {
    std::lock_guard lk(c->mu);
    if (c->abandoned) return 0;  // aborts the transfer
    // An empty buffer takes a chunk of any size, so one larger than bufferLimit cannot pause the
    // transfer for ever. With bufferLimit 100, 90 bytes held and 20 arriving, 110 is over and the
    // transfer pauses.
    if (!c->buf.empty() && c->buf.size() + size * n > c->bufferLimit) {
      c->paused = true;  // libcurl keeps these bytes and offers them again on resume
      return CURL_WRITEFUNC_PAUSE;
    }
    c->buf.append(data, size * n);
  }
  c->cv.notify_all();
  return size * n;
}

class Core {
 public:
  Core(CURLM* multi, TransportOptions opts) : multi_(multi), opts_(std::move(opts)) {}

  const TransportOptions& opts() const { return opts_; }

  void Submit(std::shared_ptr<Call> c) { enqueue(incoming_, std::move(c)); }
  void Resume(std::shared_ptr<Call> c) { enqueue(resumes_, std::move(c)); }
  void Abort(std::shared_ptr<Call> c) { enqueue(aborts_, std::move(c)); }

  void Stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  // The driver loop: take the queued work, apply it, let curl run, collect finished transfers,
  // then sleep until a socket or a wakeup needs attention. On stop, attached transfers are
  // finished with an error so that their callers stop waiting.
  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<Call>> in, res, ab;
      bool stop;
      {
        std::lock_guard lk(mu_);
        in.swap(incoming_);
        res.swap(resumes_);
        ab.swap(aborts_);
        stop = stopping_;
      }
      // New calls go first so that an abort queued in the same round finds its transfer attached;
      // otherwise the abort would be lost and the transfer would start anyway.
      for (auto& c : in) {
        if (stop) {
          c->finish("http: transport closed");
        } else {
          attach(std::move(c));
        }
      }
      for (auto& c : ab) detach(c.get(), "");
      // Aborts went before, and detach clears easy, so a call that was aborted or has already
      // finished is not found here and its stale resume is skipped.
      for (auto& c : res) {
        if (active_.contains(c->easy)) curl_easy_pause(c->easy, CURLPAUSE_CONT);
      }
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it == active_.end()) continue;
        Call* c = it->second.get();
        // Read before detach, because removing the handle from the multi invalidates m.
        CURLcode rc = m->data.result;
        std::string err;
        if (rc != CURLE_OK) err = c->errbuf[0] != '\0' ? c->errbuf : curl_easy_strerror(rc);
        detach(c, std::move(err));
      }
      // Waits at most 1000 ms; a wakeup sent before the poll starts still ends it, so work queued
      // since the swap is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    while (!active_.empty()) detach(active_.begin()->second.get(), "http: transport closed");
    std::lock_guard lk(mu_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

 private:
  void enqueue(std::vector<std::shared_ptr<Call>>& q, std::shared_ptr<Call> c) {
    std::lock_guard lk(mu_);
    q.push_back(std::move(c));
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  void attach(std::shared_ptr<Call> c) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return c->finish("http: cannot create transfer");
    c->easy = e;
    const Request& r = c->req;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->errbuf);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // send the path as the caller built it
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not step down to plain HTTP (the request and its
    // answer would travel unpinned and in clear); the pin applies to every
    // hop, and curl leaves our Authorization header off any hop to another
    // scheme, host or port as long as UNRESTRICTED_AUTH stays off.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        e, CURLOPT_HTTP_VERSION,
        static_cast<long>(opts_.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy turns off the environment's
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(opts_.connectTimeout.count() * 1000));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idleTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!opts_.caPEM.empty()) {
      // The pinned roots and nothing else: a CA path left set would add the
      // system's directory of roots.
      curl_blob blob{const_cast<char*>(opts_.caPEM.data()), opts_.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    // curl holds raw pointers to the Call; the shared_ptr in active_ keeps it alive until detach
    // has removed the handle.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, c.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());

    // Static because POSTFIELDS keeps the pointer without copying the bytes; a real body stays
    // alive through the Call's Request.
    static const std::string kEmpty;
    const std::string& body = r.body ? *r.body : kEmpty;
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      // POSTFIELDS has already selected POST; CUSTOMREQUEST then changes just the method word, so
      // a PUT sends its body the same way.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    for (const auto& f : r.headers.fields()) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
      c->headerList = curl_slist_append(c->headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    c->headerList = curl_slist_append(c->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headerList);

    if (CURLMcode mc = curl_multi_add_handle(multi_, e); mc != CURLM_OK) {
      std::string err = curl_multi_strerror(mc);
      // The call is not in active_ yet, so detach would find nothing: the handle and header list
      // are freed here.
      release(c.get());
      return c->finish(std::move(err));
    }
    active_.emplace(e, std::move(c));
  }

  // Ends a transfer that is still attached; err empty means success (or an
  // abort nobody waits for).
  void detach(Call* c, std::string err) {
    // A call that has ended, or was never attached, has a null easy, so a late abort does nothing.
    auto it = active_.find(c->easy);
    if (it == active_.end() || c->easy == nullptr) return;
    // Keeps the Call alive past the erase, which may drop the last other reference, since c is
    // used below.
    std::shared_ptr<Call> keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, c->easy);
    release(c);
    c->finish(std::move(err));
  }

  static void release(Call* c) {
    curl_easy_cleanup(c->easy);
    c->easy = nullptr;
    curl_slist_free_all(c->headerList);
    c->headerList = nullptr;
  }

  // Guards the queues, stopping_ and writes to multi_; the driver, its sole writer, reads multi_
  // without the lock.
  std::mutex mu_;
  CURLM* multi_;  // owned by the driver; freed under mu_ so a late wakeup never touches it
  bool stopping_ = false;
  std::vector<std::shared_ptr<Call>> incoming_, resumes_, aborts_;
  std::unordered_map<CURL*, std::shared_ptr<Call>> active_;  // driver thread only
  const TransportOptions opts_;
};

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(std::shared_ptr<Core> core)
      : core_(std::move(core)), driver_([c = core_] { c->Run(); }) {}

  ~CurlTransport() override {
    // Stop comes first, or join would wait for ever; Run finishes the attached calls before it
    // returns.
    core_->Stop();
    driver_.join();
  }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                   const BodyFunc& body) override {
    if (ctx.Done()) return base::Fail(RequestError(req, ctx.Err()));
    auto call = std::make_shared<Call>();
    call->req = req;
    call->bufferLimit = core_->opts().bufferLimit;
    core_->Submit(call);
    // The callback owns a reference to the Call, so it may still run after RoundTrip has returned.
    // It sets the flag under mu so that the wait below cannot miss it.
    base::AfterFuncHandle onDone = ctx.AfterFunc([call] {
      {
        std::lock_guard lk(call->mu);
        call->ctxDone = true;
      }
      call->cv.notify_all();
    });

    std::unique_lock lk(call->mu);
    // Must be entered with lk held and leaves it released, so both users return straight after.
    // abandoned makes onBody refuse further bytes until the driver handles the abort; a finished
    // call needs no abort.
    auto abandon = [&] {
      bool attached = !call->finished;
      call->abandoned = true;
      lk.unlock();
      if (attached) core_->Abort(call);
    };
    Response head;
    bool haveHead = false;
    for (;;) {
      call->cv.wait(lk, [&] { return call->ctxDone || !call->buf.empty() || call->finished; });
      if (call->ctxDone) {
        abandon();
        return base::Fail(RequestError(req, ctx.Err()));
      }
      // Body bytes or the finish mean the final headers are in, so head is copied once, under the
      // lock, and later chunks see the same copy.
      if (!haveHead && (!call->buf.empty() || call->finished)) {
        head = call->head;
        haveHead = true;
      }
      if (call->buf.empty()) break;  // finished, everything handed over
      // Emptying the buffer and clearing paused happen in one locked step before the resume, so
      // the bytes curl offers again find room. The lock is released while body runs, so the driver
      // can keep filling the buffer meanwhile.
      std::string chunk = std::exchange(call->buf, {});
      bool resume = std::exchange(call->paused, false);
      lk.unlock();
      if (resume) core_->Resume(call);
      base::Status s = body ? body(head, chunk) : base::Status{};
      lk.lock();
      if (!s) {
        abandon();
        if (s.error().Is(ErrStopBody())) return head;
        return base::Fail(s.error());
      }
    }
    // Checked after the buffer is drained, so body has received what arrived before a failure.
    if (!call->errText.empty()) return base::Fail(RequestError(req, base::Error(call->errText)));
    return head;
  }

 private:
  // Declared before driver_, whose initialiser captures it.
  std::shared_ptr<Core> core_;
  std::thread driver_;
};

}  // namespace

base::Result<std::shared_ptr<RoundTripper>> NewTransport(const TransportOptions& opts) {
  globalInit();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return base::Failf("http: cannot create transport");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.maxIdleConns);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  return std::make_shared<CurlTransport>(std::make_shared<Core>(multi, opts));
}

std::string ValidPEMCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Each certificate is parsed and written out again, so text between blocks and other block types
  // are dropped. A block that cannot be read ends the loop, leaving out whatever follows it.
  while (PEM_read_bio(in.get(), &name, &header, &data, &len) == 1) {
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // p must have reached the end: a block with bytes after the certificate is skipped.
      if (x != nullptr && p == data + len) PEM_write_bio_X509(out.get(), x);
      X509_free(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on an error entry; leave none behind for other users
  char* text = nullptr;
  long n = BIO_get_mem_data(out.get(), &text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace quorvex::http
