#pragma once
// The control-plane client over HTTPS: pulls this node's desired state and
// posts its health and capability reports, with the node's bearer secret.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cpclient/client.h"
#include "http/client.h"

namespace quorvex::cpclient {

using SleepFunc = std::function<void(const base::Context&, std::chrono::nanoseconds)>;

// Waits d or until ctx ends, whichever comes first.
void sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

// Percent-encodes s as one URL path segment ("a/b c" -> "a%2Fb%20c").
std::string EscapePathSegment(std::string_view s);

class HTTP final : public Client {
 public:
  std::string BaseURL;  // trailing slashes ignored
  std::string NodeID;
  std::string Secret;  // bearer secret; never logged nor put in an error
  std::shared_ptr<const http::Client> HTTPClient;  // null: http::DefaultClient()
  int Retries = 2;                                 // extra attempts of a post
  std::chrono::nanoseconds Backoff = std::chrono::milliseconds(500);
  SleepFunc sleep;  // the wait between post attempts; null: sleepCtx

  base::Status PostCaps(const base::Context& ctx, const contract::CapsReport& r) override;
  base::Status PostHealth(const base::Context& ctx, const contract::HealthReport& r) override;
  base::Result<contract::Desired> PullDesired(const base::Context& ctx) override;

  // The base without trailing slashes, then format with the escaped node id
  // in place of its "{}".
  std::string url(std::string_view format) const;

 private:
  void authorize(http::Request& req) const;
  const http::Client& client() const;
  const SleepFunc& sleeper() const;
  base::Status postJSON(const base::Context& ctx, const std::string& url,
                        std::shared_ptr<const std::string> body);
};

// The client for the agent: 30 s per request over PinnedTransport(caFile),
// two retries 500 ms apart, growing.
base::Result<std::shared_ptr<HTTP>> New(std::string baseURL, std::string nodeID, std::string secret,
                                        const std::string& caFile);

}  // namespace quorvex::cpclient
