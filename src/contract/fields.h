#pragma once
// What the record headers of this package share: the rules their field
// descriptions use, and one writer for every record.
#include <string>

#include "base/record.h"

namespace quorvex::contract {

using base::json::NullIfEmpty;
using base::json::NullUnless;
using base::json::OmitIfEmpty;
using base::json::RecordOf;

// The record's compact JSON, no trailing newline.
template <class T>
requires requires(base::json::FieldWriter& w, const T& r) { fields(w, r); }
std::string ToJSON(const T& r) { return base::json::EncodeRecord(r); }

}  // namespace quorvex::contract
