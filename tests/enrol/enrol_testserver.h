#pragma once
// A scripted HTTPS control plane for the enrolment client and driver: each
// path answers from its own queue of replies (the last one repeats), and
// every request is recorded together with the status file's content at the
// moment it arrived.
#include <deque>
#include <map>

#include "enrol/client.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::enrol::testing {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::TestPKI;
using testsupport::WriteText;

inline testsupport::ServerReply Reply(
    int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  testsupport::ServerReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class ScriptedCP {
 public:
  struct Seen {
    testsupport::ServerRequest req;
    std::string path;
    std::string statusFile;  // the status file's content when the request arrived
  };

  explicit ScriptedCP(std::string statusPath = "")
      : statusPath_(std::move(statusPath)),
        server_([this](const testsupport::ServerRequest& r) { return handle(r); },
                &TestPKI::Get().leaf) {
    WriteText(dir_ / "ca.pem", TestPKI::Get().ca.certPEM);
  }

  // Queues replies for the path ("/api/node/enrol" or "/api/node/enrol/status").
  void Script(const std::string& path, std::vector<testsupport::ServerReply> replies) {
    std::lock_guard lk(mu_);
    for (auto& r : replies) script_[path].push_back(std::move(r));
  }
  std::string URL(std::string_view suffix = "") const {
    return server_.URL("") + std::string(suffix);
  }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  Client NewTestClient(std::string_view suffix = "") const {
    auto c = NewClient(URL(suffix), CAFile());
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  testsupport::ServerReply handle(const testsupport::ServerRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lk(mu_);
    seen_.push_back({r, path, statusPath_.empty() ? "" : ReadText(statusPath_)});
    auto it = script_.find(path);
    if (it == script_.end() || it->second.empty()) return Reply(599, "unscripted " + path);
    testsupport::ServerReply rep = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return rep;
  }

  TempDir dir_;
  std::string statusPath_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<testsupport::ServerReply>> script_;
  std::vector<Seen> seen_;
  testsupport::TestServer server_;  // last: stopped before the state above goes
};

}  // namespace quorvex::enrol::testing
