#pragma once
// HTTP client: requests and responses, the transport interface that carries
// them, and Client, which bounds every request by an overall time limit.
// The libcurl transport lives in client_curl.h.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/server_message.h"

namespace quorvex::http {

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderFields headers;
  // Shared so that a retried request replays the same bytes without a copy.
  std::shared_ptr<const std::string> body;
};

// Checks the URL as the transport will parse it, so that a malformed one
// fails before anything is sent ("parse \"<url>\": <reason>").
base::Result<Request> NewRequest(std::string method, std::string url,
                                 std::shared_ptr<const std::string> body = nullptr);

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  HeaderFields headers;
  std::string body;  // only what a buffered call kept
};

// A transport failure in the form "<Op> \"<url>\": <cause>" (Op is the method
// with only its first letter upper case, "Get"), keeping cause.
base::Error RequestError(const Request& req, const base::Error& cause);

// Returned by a BodyFunc to end the transfer early without an error.
const base::Error& ErrStopBody();

// Receives the response body in arrival order, on the caller's thread.
// head holds the status and the final headers. Any error but ErrStopBody()
// aborts the transfer and becomes the call's result.
using BodyFunc = std::function<base::Status(const Response& head, std::string_view chunk)>;

// A BodyFunc that keeps at most limit bytes in into and then stops reading.
BodyFunc KeepBody(std::string& into, std::size_t limit);

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req and feeds the body to body. The returned Response carries the
  // status and headers (its body is empty). Transport failures read
  // "<Method> \"<url>\": <reason>"; when ctx ends first the reason is
  // ctx.Err() and the call returns at once.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req,
                                           const BodyFunc& body) = 0;
};

class Client {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  explicit Client(std::shared_ptr<RoundTripper> transport,
                  std::chrono::nanoseconds timeout = kDefaultTimeout);

  // Streams the body through body; the time limit covers the whole call,
  // the caller's body handling included. A limit of zero means none.
  base::Result<Response> Stream(const base::Context& ctx, const Request& req,
                                const BodyFunc& body) const;
  // Keeps at most limit bytes of the body in Response::body; the rest is
  // not read.
  base::Result<Response> Do(const base::Context& ctx, const Request& req, std::size_t limit) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
};

// The process-wide client: system trust roots, 30 s limit.
std::shared_ptr<const Client> DefaultClient();

}  // namespace quorvex::http
