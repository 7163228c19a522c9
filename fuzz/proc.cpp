// The kernel files the health probe reads (loadavg, cpuinfo, meminfo), cut
// from one input at "\n%%\n". nvidia-smi is not on PATH here, so the GPU
// list stays empty and nothing else is run.
#include <cstdint>
#include <cstdlib>

#include "probe/probe.h"
#include "support.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool noPath = [] { return ::setenv("PATH", fuzz::ScratchDir().c_str(), 1) == 0; }();
  (void)noPath;
  auto parts = fuzz::Split(fuzz::Text(data, size), "\n%%\n", 3);
  parts.resize(3);
  probe::Exec e;
  e.Files = {.loadavg = fuzz::WriteScratch("loadavg", parts[0]),
             .cpuinfo = fuzz::WriteScratch("cpuinfo", parts[1]),
             .meminfo = fuzz::WriteScratch("meminfo", parts[2])};
  auto h = e.Health(base::Context::Background());
  if (h.cpu_count < 1) fuzz::Fail("fewer than one processor");
  return 0;
}
