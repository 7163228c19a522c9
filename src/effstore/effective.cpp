/*
 * Reads and writes the Effective record as JSON, both ways driven by its fields().
 */
#include "effstore/effective.h"

namespace quorvex::effstore {

base::Result<Effective> ParseEffective(std::string_view text) {
  return base::json::DecodeRecord<Effective>(base::json::Parse(text));
}

std::string ToJSON(const Effective& e) { return base::json::EncodeRecord(e); }

}  // namespace quorvex::effstore
