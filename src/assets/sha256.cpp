#include "assets/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace quorvex::assets {

namespace {

// Fetched once: an implicit fetch on every init costs a lookup in OpenSSL 3.
const EVP_MD* sha256MD() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) {
      fmt::print(stderr, "assets: SHA-256 is not available from OpenSSL\n");
      std::abort();
    }
    return m;
  }();
  return md;
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex2(ctx_->md, sha256MD(), nullptr) != 1) {
    fmt::print(stderr, "assets: cannot start a SHA-256 digest\n");
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, d, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xf];
  }
  return out;
}

bool fileMatchesSHA(const base::Context& ctx, const std::string& path, std::string_view sha) {
  // O_NONBLOCK: a FIFO left under an asset's name must not hang the caller
  // in open; it is refused below like any other non-regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<char[]> buf(new char[kHashReadBuffer]);
  Sha256 h;
  for (;;) {
    // Files can be gigabytes: a cancelled caller should not wait for the end.
    if (ctx.Done()) return false;
    ssize_t n = ::read(fd, buf.get(), kHashReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return h.HexDigest() == sha;
}

}  // namespace quorvex::assets
