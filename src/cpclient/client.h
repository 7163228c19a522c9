#pragma once
#include "base/context.h"
#include "base/error.h"
#include "contract/desired.h"
#include "contract/reports.h"

namespace quorvex::cpclient {

// What the agent needs of the control plane. Implementations are safe for
// concurrent use.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status PostCaps(const base::Context& ctx, const contract::CapsReport& r) = 0;
  virtual base::Status PostHealth(const base::Context& ctx, const contract::HealthReport& r) = 0;
  virtual base::Result<contract::Desired> PullDesired(const base::Context& ctx) = 0;
};

}  // namespace quorvex::cpclient
