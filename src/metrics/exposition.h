#pragma once
// Prometheus exposition: the text format 0.0.4, or OpenMetrics 1.0 when the
// scraper asks for it. A Writer takes one family at a time (its header, then
// its samples) and escapes and formats everything itself, so callers never
// build exposition text by hand.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::metrics {

enum class Format { Text, OpenMetrics };
enum class Type { Counter, Gauge, Histogram };

// The format an Accept header asks for: OpenMetrics only when it is named.
Format Negotiate(std::string_view accept);
// The Content-Type that goes with the format.
std::string_view ContentType(Format f);

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::vector<Label>;

// A value as the formats write it: the shortest text that reads back as the
// same double, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// A label value inside its double quotes: backslash, quote and line feed escaped.
std::string EscapeLabel(std::string_view v);

class Writer {
 public:
  explicit Writer(Format f) : format_(f) {}

  // Starts a family. name is without a counter's "_total", which the
  // samples of a counter carry and the header gets where the format wants it.
  void Family(std::string_view name, Type type, std::string_view help);
  // One sample of the current family: its name is the family's plus suffix
  // ("_total" for a counter, "_bucket" / "_sum" / "_count" for a histogram,
  // "" otherwise).
  void Sample(std::string_view suffix, const Labels& labels, double value);
  // Convenience for counters.
  void Count(const Labels& labels, double value) { Sample("_total", labels, value); }

  // The exposition; ends the OpenMetrics form with its "# EOF".
  std::string Finish();

 private:
  Format format_;
  std::string family_;
  std::string out_;
};

}  // namespace quorvex::metrics
