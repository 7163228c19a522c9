#pragma once
// Unit control: the agent's only way to act on the per-channel systemd units
// "quorvex-ffmpeg@<slug>.service". Listing runs `systemctl`, changes run
// `sudo -n systemctl <verb> <unit>`; both programs are looked up on PATH.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvex::sysd {

inline constexpr std::string_view kUnitPrefix = "quorvex-ffmpeg@";

// "quorvex-ffmpeg@<slug>.service", the slug verbatim.
std::string UnitName(std::string_view slug);

// Refuses a slug that would change what a systemctl command means or leave
// the channel units: empty, a leading '-' (an option), '/', a glob character
// (systemctl would act on every matching unit), white space or a control
// character (systemctl would rename the unit, so listing never matched it);
// and any other character than ASCII letters, digits, '_', '.' and '-', the
// only ones the sudo rule lets through.
base::Status ValidateSlug(std::string_view slug);

// The slugs of the channel units in `systemctl list-units --no-legend
// --plain` output, in its order: first field of each line, prefix and
// ".service" removed; other units, blank lines and empty slugs are skipped.
std::vector<std::string> ParseActiveSlugs(std::string_view output);

// Held by the agent; implementations may be called from many tasks at once.
// Errors come back as the program reported them ("exit status 1", "signal:
// killed"), without a prefix: callers add their own. A failed listing adds
// what systemctl printed on standard error, on one line ("exit status 1:
// Failed to connect to bus: No such file or directory").
class Systemctl {
 public:
  virtual ~Systemctl() = default;
  virtual base::Result<std::vector<std::string>> ActiveSlugs(const base::Context& ctx) = 0;
  virtual base::Status ResetFailed(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Status Restart(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Status Start(const base::Context& ctx, std::string_view slug) = 0;
  virtual base::Status Stop(const base::Context& ctx, std::string_view slug) = 0;
};

// Runs the real programs. Stateless; no time limit of its own: the context
// ending kills a running systemctl or sudo.
class Exec final : public Systemctl {
 public:
  base::Result<std::vector<std::string>> ActiveSlugs(const base::Context& ctx) override;
  base::Status ResetFailed(const base::Context& ctx, std::string_view slug) override;
  base::Status Restart(const base::Context& ctx, std::string_view slug) override;
  base::Status Start(const base::Context& ctx, std::string_view slug) override;
  base::Status Stop(const base::Context& ctx, std::string_view slug) override;
};

}  // namespace quorvex::sysd
