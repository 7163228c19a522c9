#pragma once
// SHA-256 over OpenSSL's EVP interface, fed in pieces, and the proof of a
// cached file against its digest.
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace quorvex::assets {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // Lower-case hexadecimal digest; the hasher is spent afterwards.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Bytes read per call while hashing a file: large enough that the digest,
// not the system calls, sets the pace.
inline constexpr std::size_t kHashReadBuffer = 1 << 20;

// True when the file at path is a regular file whose content's lower-case
// hexadecimal SHA-256 is exactly sha. Anything that cannot be opened or read
// (or ctx ending while the file is read) is false.
bool fileMatchesSHA(const base::Context& ctx, const std::string& path, std::string_view sha);

}  // namespace quorvex::assets
