// systemctl's unit listing as the agent reads it, and the unit names the
// slugs it finds would give back.
#include <cstdint>

#include "support.h"
#include "sysd/systemctl.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& slug : sysd::ParseActiveSlugs(fuzz::Text(data, size))) {
    if (slug.empty()) fuzz::Fail("an empty slug from the unit listing");
    if (sysd::ValidateSlug(slug)) {
      auto again = sysd::ParseActiveSlugs(sysd::UnitName(slug) + " loaded active running x\n");
      if (again.size() != 1 || again[0] != slug) fuzz::Fail("a valid slug's unit lists as another");
    }
  }
  return 0;
}
