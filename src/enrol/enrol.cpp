/*
 * Drives a node from registration to a saved identity. Run hands its options to a Driver, which
 * registers, then polls at the interval the registration granted until the answer is final.
 * Transient failures wait and repeat the same call, while an unknown pending row goes back to
 * registration. Each change is reported through status before the driver waits or returns, and
 * approval leads to adopt, which writes the identity file. Cancellation is noticed through the
 * error of the context-aware sleep.
 */
#include "enrol/enrol.h"

#include <ctime>

#include "base/saturate.h"
#include "enrol/status.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

namespace {

using std::chrono::nanoseconds;

class Driver {
 public:
  explicit Driver(Options o) : o_(std::move(o)) {
    if (!o_.Sleep) o_.Sleep = sleepCtx;
  }

  base::Status run(const base::Context& ctx) {
    auto interval = registerSeq(ctx);
    if (!interval) return base::Fail(interval.error());
    for (;;) {
      auto poll = o_.Client.PollStatus(ctx, o_.Fingerprint, o_.ClaimCode);
      if (!poll && poll.error().Is(ErrPendingUnknown())) {
        status("registering", "pending row expired \u2014 re-registering");
        // The interval is replaced too, since the new registration may grant a different one.
        interval = registerSeq(ctx);
        if (!interval) return base::Fail(interval.error());
        continue;
      }
      if (!poll && isTransient(poll.error())) {
        status("error", poll.error().message());
        logf("enrol: transient: {}", poll.error());
        // With an interval of 10 s, a Retry-After of 30 waits 30 s, and one of 3 or none waits 10
        // s.
        if (auto st = o_.Sleep(ctx, transientBackoff(*interval, poll.error())); !st) return st;
        continue;
      }
      if (!poll) {
        status("error", poll.error().message());
        return base::Fail(poll.error());
      }
      const std::string& s = poll->Status;
      if (s == "approved") return adopt(*poll);
      if (s == "rejected" || s == "expired") {
        status(s, "adoption " + s + " by control plane");
        return base::Failf("enrol: adoption {} by control plane", s);
      }
      // Any status not handled above counts as still pending, so an unfamiliar word from the
      // server keeps the node polling.
      status("pending", "");
      if (auto st = o_.Sleep(ctx, *interval); !st) return st;
    }
  }

 private:
  // One registration sequence; the poll interval it grants.
  base::Result<nanoseconds> registerSeq(const base::Context& ctx) {
    status("registering", "");
    for (;;) {
      auto r = o_.Client.Register(ctx, o_.ClaimCode, o_.Fingerprint, o_.Hostname, o_.IPv4,
                                  o_.TLSCertPEM);
      if (r) {
        status("pending", "");
        // A poll_after of 5 gives 5 s and 100000 is cut to 3600 s; zero, a negative number or an
        // absent field gives the default of 10 s.
        if (r->PollAfter >= 1) return base::SaturatingSeconds(r->PollAfter, 1, kMaxWaitSeconds);
        return nanoseconds(kDefaultPollInterval);
      }
      status("error", r.error().message());
      if (!isTransient(r.error())) return base::Fail(r.error());
      logf("enrol: register transient: {}", r.error());
      // No poll interval has been granted at this point, so a fixed floor bounds the retry rate.
      if (auto st = o_.Sleep(ctx, transientBackoff(kRegisterRetryFloor, r.error())); !st) {
        return base::Fail(st.error());
      }
    }
  }

  base::Status adopt(const StatusResponse& r) {
    // Checked before anything is written, so an incomplete approval leaves the identity file as it
    // was.
    if (r.NodeID.empty() || r.NodeSecret.empty()) {
      status("error", "approved payload missing node_id/node_secret");
      return base::Fail(base::Error("enrol: approved payload missing node_id/node_secret"));
    }
    Identity id{r.NodeID, r.NodeSecret, o_.Fingerprint,
                rfc3339UTC(std::chrono::system_clock::now())};
    // The identity must be on disk before "approved" is reported; whoever reacts to that status
    // can then expect to find the file.
    if (auto st = SaveIdentity(o_.IdentityPath, id); !st) {
      status("error", st.error().message());
      return st;
    }
    status("approved", "adopted as " + r.NodeID);
    logf("enrol: adopted as {}", r.NodeID);
    return {};
  }

  void status(const std::string& state, const std::string& message) {
    if (o_.OnStatus) o_.OnStatus(state, message);
    if (o_.StatusPath.empty()) return;
    // The status file is informational: a failed write is logged and enrolment goes on. The
    // callback has already run by then, so it is told even when the file cannot be written.
    if (auto st = WriteStatus(o_.StatusPath, state, o_.ClaimCode, message); !st) {
      logf("enrol: status write: {}", st.error());
    }
  }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (o_.Logger != nullptr) o_.Logger->Printf(f, std::forward<Args>(args)...);
  }

  Options o_;
};

}  // namespace

base::Status sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(d))) return {};
  return base::Fail(ctx.Err());
}

std::chrono::nanoseconds maxDur(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  return a > b ? a : b;
}

std::chrono::nanoseconds transientBackoff(std::chrono::nanoseconds floor, const base::Error& err) {
  return maxDur(floor, retryAfterOf(err));
}

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  // The form takes 20 characters and a terminating null, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Status SaveIdentity(const std::string& path, const Identity& id) {
  if (auto st = fsatomic::WriteFile(path, ToJSON(id), 0600); !st) {
    return base::Failf("enrol: persist identity {}: {}", path, st.error());
  }
  return {};
}

base::Status Run(const base::Context& ctx, Options opts) {
  return Driver(std::move(opts)).run(ctx);
}

}  // namespace quorvex::enrol
