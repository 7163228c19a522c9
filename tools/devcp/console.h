#pragma once
// The operator console: its static page under "/console/" and, under
// "/console/api/", the data and actions it calls with the admin token as a
// bearer. Previews are fetched from the node's endpoint by the control
// plane, so the page never holds a node's secret.
#include <string>

#include "devcp.h"
#include "http/router.h"

namespace quorvex::devcp {

struct ConsoleOptions {
  std::string dir;         // the page's files
  std::string adminToken;  // "" refuses every data route
};

class Console {
 public:
  Console(ControlPlane& cp, ConsoleOptions opts, const base::Logger& log);
  void Register(http::Router& router);

 private:
  http::ServerResponse serve(http::ServerRequest& req);
  http::ServerResponse api(http::ServerRequest& req, const std::vector<std::string>& parts);
  http::ServerResponse preview(http::ServerRequest& req, const std::string& node,
                               const std::string& slug, const std::string& file);

  ControlPlane& cp_;
  ConsoleOptions opts_;
  const base::Logger& log_;
};

}  // namespace quorvex::devcp
