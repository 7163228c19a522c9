/*
 * Checks that a key can serve as a single file name and joins it to a directory, both on plain
 * strings without touching the file system.
 */
#include "fsatomic/name.h"

#include "base/json.h"

namespace quorvex::fsatomic {

base::Status CheckName(std::string_view what, std::string_view name) {
  // The length 2 keeps the NUL in the search set.
  if (!name.empty() && name != "." && name != ".." &&
      name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos) {
    return {};
  }
  std::string quoted;
  base::json::AppendQuoted(quoted, name);  // shows a NUL or control byte legibly
  return base::Failf("invalid {} {}: not a single file-name component", what, quoted);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace quorvex::fsatomic
