/*
 * Builds Prometheus exposition text in one string. Family must come before its samples, because
 * Sample prefixes each line with the name Family stored, and Finish comes last. Help texts and
 * label values are escaped on the way; metric names and label keys are written as given.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "base/escape.h"

namespace quorvex::metrics {

namespace {

// Label values always escape the quote; help text only in OpenMetrics, so
// the quote comes last and the text format takes the first two.
constexpr base::Escape kWithQuotes[] = {{'\\', "\\\\"}, {'\n', "\\n"}, {'"', "\\\""}};

void escapeInto(std::string& out, std::string_view v, bool quotes) {
  base::AppendEscaped(out, v, std::span(kWithQuotes).first(quotes ? 3 : 2));
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Histogram:
      return "histogram";
    case Type::Gauge:
      break;
  }
  return "gauge";
}

}  // namespace

Format Negotiate(std::string_view accept) {
  // A plain, case-sensitive search that ignores q-values: "text/plain,
  // application/openmetrics-text;q=0.1" still picks OpenMetrics, and an empty header picks Text.
  return accept.find("application/openmetrics-text") != std::string_view::npos ? Format::OpenMetrics
                                                                               : Format::Text;
}

std::string_view ContentType(Format f) {
  return f == Format::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                  : "text/plain; version=0.0.4; charset=utf-8";
}

std::string FormatValue(double v) {
  // NaN and the infinities are spelled out because fmt would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  escapeInto(out, v, true);
  return out;
}

void Writer::Family(std::string_view name, Type type, std::string_view help) {
  // Kept without the suffix, which Sample adds itself. For a counter "reqs" the text format gets
  // the header "reqs_total", OpenMetrics gets "reqs", and the samples read "reqs_total" in both.
  family_ = name;
  // The text format names a counter's family by its samples; OpenMetrics
  // by the name without the suffix.
  std::string header(name);
  if (type == Type::Counter && format_ == Format::Text) header += "_total";
  out_ += "# HELP ";
  out_ += header;
  out_ += ' ';
  escapeInto(out_, help, format_ == Format::OpenMetrics);
  out_ += "\n# TYPE ";
  out_ += header;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

void Writer::Sample(std::string_view suffix, const Labels& labels, double value) {
  out_ += family_;
  out_ += suffix;
  if (!labels.empty()) {
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      escapeInto(out_, v, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

std::string Writer::Finish() {
  if (format_ == Format::OpenMetrics) out_ += "# EOF\n";
  // Moves the text out, so the writer is spent after this call.
  return std::move(out_);
}

}  // namespace quorvex::metrics
