/*
 * Checks and builds requests, and runs them through a RoundTripper under an overall time limit. Do
 * is Stream with a body function that collects into a string, so both share the same timeout and
 * error handling. DefaultClient builds one transport on first use and shares it.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <utility>

#include "base/duration.h"
#include "http/client_curl.h"

namespace quorvex::http {

base::Result<Request> NewRequest(std::string method, std::string url,
                                 std::shared_ptr<const std::string> body) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Failf("parse \"{}\": out of memory", url);
  // With flags 0 curl does not guess a missing scheme, so a URL without one is refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::Failf("parse \"{}\": {}", url, curl_url_strerror(rc));
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

base::Error RequestError(const Request& req, const base::Error& cause) {
  std::string op;
  for (std::size_t i = 0; i < req.method.size(); ++i) {
    auto c = static_cast<unsigned char>(req.method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return base::Errorf("{} \"{}\": {}", op, req.url, cause);
}

const base::Error& ErrStopBody() {
  static const base::Error e("http: body reading stopped");
  return e;
}

Client::Client(std::shared_ptr<RoundTripper> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

base::Result<Response> Client::Stream(const base::Context& ctx, const Request& req,
                                      const BodyFunc& body) const {
  if (timeout_ <= std::chrono::nanoseconds::zero()) return transport_->RoundTrip(ctx, req, body);
  auto [limited, cancel] = base::WithTimeout(ctx, timeout_);
  auto r = transport_->RoundTrip(limited, req, body);
  cancel();
  // cancel() acts on limited, so ctx.Done() still tells whether the caller's own context ended. If
  // it did, the transport's error passes through unchanged.
  if (!r && !ctx.Done() && r.error().Is(base::ErrDeadlineExceeded())) {
    // Our own limit, not the caller's: say so.
    return base::Fail(
        RequestError(req, base::Errorf("{} (client timeout {})", base::ErrDeadlineExceeded(),
                                       base::FormatDuration(timeout_))));
  }
  return r;
}

// The returned function keeps a reference to into, which must outlive it.
BodyFunc KeepBody(std::string& into, std::size_t limit) {
  return [&into, limit](const Response&, std::string_view chunk) -> base::Status {
    // The subtraction needs into to start no longer than limit. With limit 10, 8 bytes held and a
    // chunk of 5, 2 are taken and the transfer stops.
    std::size_t n = std::min(chunk.size(), limit - into.size());
    into.append(chunk.substr(0, n));
    if (into.size() >= limit) return base::Fail(ErrStopBody());
    return {};
  };
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req,
                                  std::size_t limit) const {
  std::string kept;
  auto r = Stream(ctx, req, KeepBody(kept, limit));
  // On failure the bytes kept so far are dropped.
  if (r) r->body = std::move(kept);
  return r;
}

std::shared_ptr<const Client> DefaultClient() {
  static const std::shared_ptr<const Client> c = [] {
    auto t = NewTransport(TransportOptions{});
    if (!t) {
      fmt::print(stderr, "http: default transport: {}\n", t.error());
      std::abort();
    }
    return std::make_shared<const Client>(std::move(*t));
  }();
  return c;
}

}  // namespace quorvex::http
