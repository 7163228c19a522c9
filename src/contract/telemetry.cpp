/*
 * Parses the three telemetry records from JSON text; Parse's result goes straight into
 * DecodeRecord, so syntax and decoding errors return the same way.
 */
#include "contract/telemetry.h"

namespace quorvex::contract {

base::Result<Telemetry> ParseTelemetry(std::string_view text) {
  return base::json::DecodeRecord<Telemetry>(base::json::Parse(text));
}

base::Result<TsAnalyze> ParseTsAnalyze(std::string_view text) {
  return base::json::DecodeRecord<TsAnalyze>(base::json::Parse(text));
}

base::Result<OutputSample> ParseOutputSample(std::string_view text) {
  return base::json::DecodeRecord<OutputSample>(base::json::Parse(text));
}

}  // namespace quorvex::contract
