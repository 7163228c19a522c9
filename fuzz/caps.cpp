// The capability probe's inputs: nvidia-smi's GPU names, ffmpeg's encoder,
// decoder and filter lists and its help texts, and vainfo's report, cut from
// one input at "\n%%\n" in the order ParseCaps takes them.
#include <cstdint>

#include "probe/probe.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), "\n%%\n", 7);
  parts.resize(7);
  for (bool qsvOK : {false, true}) {
    auto caps = probe::ParseCaps(parts[0], parts[1], parts[2], parts[3], qsvOK, parts[4], parts[5],
                                 parts[6]);
    if (caps.size() > 3) fuzz::Fail("more than one record per backend");
  }
  return 0;
}
