#pragma once
// The three roles. Each returns the process exit status: 0 when it ends
// normally, 1 on a fatal run-time error, 2 on a missing identity.
#include <string>

#include "base/context.h"
#include "config/config.h"

namespace quorvex::cmd {

int runAgent(const base::Context& ctx, config::Config cfg);
int runWorker(const base::Context& ctx, const std::string& slug, config::Config cfg);
int runEnrol(const base::Context& ctx, config::Config cfg);

}  // namespace quorvex::cmd
