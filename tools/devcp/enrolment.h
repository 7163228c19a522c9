#pragma once
// Enrolment on the development control plane: nodes register with their
// claim code and fingerprint, wait as pending rows in memory, and an
// operator adopts, rejects or expires them through the admin routes.
// Adoption issues a node id and a fresh secret and creates the node, so its
// agent can pull its desired state at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "http/server_message.h"

namespace quorvex::devcp {

struct EnrolOptions {
  std::int64_t pollAfterSeconds = 10;  // "poll_after" of every registration answer
  std::string adminToken;              // "" switches the admin routes off
  std::string desiredDir;  // relative "desired" names of an adoption are taken from here
};

class Enrolment {
 public:
  // Creates an adopted node (id, secret, desired document file or "");
  // fails when the id is taken.
  using AddNode = std::function<base::Status(const std::string& id, const std::string& secret,
                                             const std::string& desired)>;

  Enrolment(EnrolOptions opts, AddNode add, const base::Logger& log);

  // POST /api/node/enrol, GET /api/node/enrol/status.
  http::ServerResponse Register(http::ServerRequest& req);
  http::ServerResponse Status(http::ServerRequest& req);
  // GET /admin/enrol; POST /admin/enrol/{adopt,reject,expire}.
  http::ServerResponse Admin(http::ServerRequest& req);

 private:
  struct Row {
    std::string claimCode, fingerprint, hostname, ipv4, tlsCert;
    std::string state = "pending";  // pending, approved, rejected, expired
    std::string nodeID, secret;
    std::int64_t registeredAt = 0;
  };
  http::ServerResponse list();
  http::ServerResponse decide(const std::string& action, const std::string& body);

  EnrolOptions opts_;
  AddNode add_;
  const base::Logger& log_;
  std::mutex mu_;
  std::map<std::string, Row> rows_;  // by claim code
};

// 32 random bytes in hex: admin tokens and issued node secrets.
base::Result<std::string> RandomToken();

// The value of key in an escaped query ("a=1&b=x+y"), form-decoded.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace quorvex::devcp
