#pragma once
// The directories the node derives from the configured paths: the agent
// and the workers must agree on them, so they are derived in one place.
#include <string>

#include "config/config.h"

namespace quorvex::config {

struct NodePaths {
  std::string effective;  // the workers' effective argv files, beside the cache
  std::string gate;       // the start gate's slot locks, beside the cache
  std::string identity;   // the identity file's directory, where enrolment keeps its files
  std::string tls;        // the endpoint's TLS identity, in that directory
};

NodePaths PathsOf(const Config& cfg);

}  // namespace quorvex::config
