#pragma once
// Stamped at build time from the source tree's commit.
namespace quorvex::version {
extern const char* const kVersion;  // major.minor.patch+commits.g<short hash>
extern const char* const kCommit;   // the short hash, seven hex digits
}  // namespace quorvex::version
