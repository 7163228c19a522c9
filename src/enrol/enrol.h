#pragma once
// The enrolment driver: register, poll until an operator adopts or refuses
// the node, and write the identity file on adoption. Transient failures are
// retried without limit; only adoption, refusal, a final error or
// cancellation end it.
#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "enrol/client.h"
#include "enrol/identity.h"

namespace quorvex::enrol {

inline constexpr std::chrono::seconds kRegisterRetryFloor{10};
inline constexpr std::chrono::seconds kDefaultPollInterval{10};

// Waits d unless ctx ends first; the context's error then.
using SleepFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;
base::Status sleepCtx(const base::Context& ctx, std::chrono::nanoseconds d);

struct Options {
  enrol::Client Client;
  std::string Fingerprint;
  std::string ClaimCode;
  std::string TLSCertPEM;
  std::string Hostname;
  std::string IPv4;
  std::string IdentityPath;
  std::string StatusPath;  // "" writes no status file
  // Told of every status record (state, message) as it is written; a record
  // can be replaced before anyone reads the file.
  std::function<void(const std::string&, const std::string&)> OnStatus;
  SleepFunc Sleep;                       // null: sleepCtx
  const base::Logger* Logger = nullptr;  // null: silent
};

// None once the node is adopted and its identity file written.
base::Status Run(const base::Context& ctx, Options opts);

// Compact JSON, replaced atomically with mode 0600; the directory must exist.
base::Status SaveIdentity(const std::string& path, const Identity& id);

std::chrono::nanoseconds maxDur(std::chrono::nanoseconds a, std::chrono::nanoseconds b);
// The wait after a transient failure: the floor or the server's delay.
std::chrono::nanoseconds transientBackoff(std::chrono::nanoseconds floor, const base::Error& err);

// "2006-01-02T15:04:05Z" form of t.
std::string rfc3339UTC(std::chrono::system_clock::time_point t);

}  // namespace quorvex::enrol
