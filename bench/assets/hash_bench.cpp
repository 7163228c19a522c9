// Hashing throughput of fileMatchesSHA against coreutils' sha256sum on the
// same file, warm in the page cache, best of several runs each.
// Usage: assets_hash_bench [MiB] (default 512).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "assets/sha256.h"
#include "process/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
// The fastest run is kept, since interference from other load can only add time.
constexpr int kRuns = 5;

// Ends the program on any failure, so a caller always has a finished run's output to compare.
std::string sha256sum(const std::string& path) {
  quorvex::process::SpawnOptions o;
  o.argv = {"sha256sum", path};
  o.pipeStdout = true;
  auto r = quorvex::process::Capture(quorvex::base::Context::Background(), std::move(o));
  if (!r || !r->status.ok()) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  // A 256-bit digest prints as 64 hex digits; the file name follows them on the line.
  return r->out.substr(0, 64);
}

template <class F>
double bestSeconds(F f) {
  // Larger than any real run, so the first one replaces it.
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 512;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/qvx-hash-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/big.bin";
  {
    // A fixed seed gives the same content for a given size every time.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The enclosing block closes this stream, flushing the file before sha256sum reads it.
    std::ofstream out(path, std::ios::binary);
    for (long i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  std::string want = sha256sum(path);  // also warms the page cache
  auto ctx = quorvex::base::Context::Background();
  bool ok = true;
  // After a mismatch the && skips further hashing and the times mean nothing, but then the program
  // returns before printing them.
  double ours = bestSeconds([&] { ok = ok && quorvex::assets::fileMatchesSHA(ctx, path, want); });
  // Includes starting the process and reading its pipe.
  double theirs = bestSeconds([&] { ok = ok && sha256sum(path) == want; });
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "digest mismatch\n");
    return 1;
  }
  double size = static_cast<double>(mib);
  std::printf("file: %ld MiB, warm page cache, best of %d\n", mib, kRuns);
  std::printf("fileMatchesSHA: %.3f s  %.0f MiB/s\n", ours, size / ours);
  std::printf("sha256sum:      %.3f s  %.0f MiB/s\n", theirs, size / theirs);
  // 2.00 would mean fileMatchesSHA took twice as long.
  std::printf("ratio (fileMatchesSHA time / sha256sum time): %.2f\n", ours / theirs);
  return 0;
}
