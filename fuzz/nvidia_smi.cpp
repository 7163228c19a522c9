// nvidia-smi's seven-column CSV as the health probe reads it.
#include <cstdint>

#include "probe/probe.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& g : probe::ParseGPUs(fuzz::Text(data, size))) {
    if (g.mem_used_pct && !(g.mem_used_mb && g.mem_total_mb)) {
      fuzz::Fail("memory percentage without both memory figures");
    }
  }
  return 0;
}
