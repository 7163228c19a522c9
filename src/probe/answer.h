#pragma once
// A probed program's answer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace quorvex::probe {

// The standard output of argv (program by its bare name on PATH), run under
// ctx and bounded by timeout; nullopt when it could not start, failed or was
// cut short: what such a program printed first is not an answer. Its
// standard error goes where ours goes.
std::optional<std::string> Answer(const base::Context& ctx, std::chrono::milliseconds timeout,
                                  const std::vector<std::string>& argv);

}  // namespace quorvex::probe
