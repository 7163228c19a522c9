#pragma once
// "quorvex-devcp enrol ...": the operator's side of enrolment, spoken to a
// running development control plane over its admin routes.
#include <string_view>
#include <vector>

namespace quorvex::devcp {

// Returns the exit status: 0 done, 1 refused or unreachable, 2 usage.
int RunEnrolAdmin(const std::vector<std::string_view>& args);

}  // namespace quorvex::devcp
