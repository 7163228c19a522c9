#pragma once
// The claim code an operator reads off the console to adopt the node, its
// cache file, and the console banner that shows it.
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvex::enrol {

// Crockford's Base32: digits and upper-case letters without I, L, O, U.
inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kClaimIssuePath = "/etc/issue.d/kalvern-claim.conf";

// "KALV-XXXX-XXXX" from 40 random bits.
base::Result<std::string> GenerateClaimCode();
// The code for eight random bytes (each byte's low five bits pick a symbol).
std::string claimCodeFromBytes(std::span<const unsigned char, 8> b);

// The cached code (trimmed, not checked against the form), or a new one
// written with mode 0600 when the file is missing or blank. The directory
// must exist.
base::Result<std::string> LoadOrCreateClaimCode(const std::string& path);

// The console banner, rewritten in place with mode 0644 (its directory made
// with mode 0755). Errors are the cause itself.
base::Status WriteClaimIssue(const std::string& code, const std::string& baseURL,
                             const std::string& path);
std::string claimIssueText(const std::string& code, const std::string& baseURL);

// s without surrounding white space.
std::string_view trimSpace(std::string_view s);

}  // namespace quorvex::enrol
