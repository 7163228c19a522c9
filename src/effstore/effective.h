#pragma once
// The command line a channel's worker runs instead of the pipeline's live
// argv. The agent writes mode "slate"; the worker runs argv whenever it is
// non-empty, whatever the mode says.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace quorvex::effstore {

inline constexpr std::string_view kModeSlate = "slate";

struct Effective {
  std::string mode{};
  std::vector<std::string> argv{};  // program first; null reads as empty
  bool operator==(const Effective&) const = default;
};

void fields(auto& v, base::json::RecordOf<Effective> auto& e) {
  v("Effective", "mode", e.mode, "argv", e.argv);
}

base::Result<Effective> ParseEffective(std::string_view text);
// Compact JSON: {"mode":"slate","argv":[...]}.
std::string ToJSON(const Effective& e);

}  // namespace quorvex::effstore
