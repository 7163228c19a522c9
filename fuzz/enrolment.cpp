// The enrolment driver against a control plane whose answers are the input:
// answers separated by "\n%%\n", each "<status> [Retry-After value]\n<body>".
// Sleeps are recorded, never slept; when the answers run out the control
// plane refuses, which ends the run.
#include <charconv>
#include <cstdint>

#include "enrol/enrol.h"
#include "support.h"

namespace {

using namespace quorvex;

class Scripted final : public http::RoundTripper {
 public:
  explicit Scripted(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}

  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request&,
                                         const http::BodyFunc& body) override {
    http::Response r;
    r.status = 400;
    r.proto = "HTTP/1.1";
    std::string_view rest;
    if (next_ < answers_.size()) {
      auto parts = fuzz::Split(answers_[next_++], "\n", 2);
      auto head = fuzz::Split(parts[0], " ", 2);
      int status = 0;
      auto [end, ec] = std::from_chars(head[0].data(), head[0].data() + head[0].size(), status);
      if (ec == std::errc() && end == head[0].data() + head[0].size()) r.status = status;
      if (head.size() > 1) r.headers.Set("Retry-After", std::string(head[1]));
      if (parts.size() > 1) rest = parts[1];
    }
    if (auto st = body(r, rest); !st && !st.error().Is(http::ErrStopBody())) {
      return base::Fail(st.error());
    }
    return r;
  }

 private:
  std::vector<std::string_view> answers_;
  std::size_t next_ = 0;
};

constexpr std::size_t kMaxAnswers = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answers = fuzz::Split(fuzz::Text(data, size), "\n%%\n", kMaxAnswers);
  enrol::Options o;
  o.Client.BaseURL = "https://cp.example";
  o.Client.HTTP = std::make_shared<const http::Client>(
      std::make_shared<Scripted>(std::move(answers)), std::chrono::nanoseconds(0));
  o.Fingerprint = "sha256:00";
  o.ClaimCode = "ABCD-EFGH";
  o.TLSCertPEM = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  o.IdentityPath = fuzz::ScratchDir() + "/node.json";
  o.StatusPath = fuzz::ScratchDir() + "/enrol-status.json";
  std::size_t sleeps = 0;
  o.Sleep = [&sleeps](const base::Context&, std::chrono::nanoseconds d) -> base::Status {
    if (d < std::chrono::nanoseconds::zero())
      fuzz::Fail("enrolment asked to sleep a negative time");
    // Every answer is used at most once, so the run must end.
    if (++sleeps > 2 * kMaxAnswers + 2) fuzz::Fail("enrolment keeps sleeping without answers");
    return {};
  };
  (void)enrol::Run(base::Context::Background(), std::move(o));
  return 0;
}
