#pragma once
// Entries in the journal's native protocol: one datagram per entry to the
// journal's socket, a field per line as "NAME=value\n"; a value holding a
// newline is written "NAME\n", its length as 64-bit little-endian, the
// value and "\n".
#include <span>
#include <string>
#include <string_view>

namespace quorvex::base {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

struct JournalField {
  std::string_view name, value;
};

std::string EncodeJournalEntry(std::span<const JournalField> fields);

}  // namespace quorvex::base
