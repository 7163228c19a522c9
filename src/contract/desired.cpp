/*
 * Parses JSON text and decodes it into a Desired record; the two functions differ only in using
 * Parse or ParseFirst.
 */
#include "contract/desired.h"

namespace quorvex::contract {

base::Result<Desired> ParseDesired(std::string_view text) {
  return base::json::DecodeRecord<Desired>(base::json::Parse(text));
}

base::Result<Desired> ParseDesiredFirst(std::string_view text) {
  return base::json::DecodeRecord<Desired>(base::json::ParseFirst(text));
}

}  // namespace quorvex::contract
