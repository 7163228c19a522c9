/*
 * Checks the metrics output as exact text, from single values and label escapes up to whole
 * families. Most tests fill a Writer, directly or through the Write of a Histogram or CounterVec,
 * and compare what Finish returns with the full expected exposition. The Format given to the
 * Writer decides how counter families are named, how help text is escaped and whether an end
 * marker follows. Negotiate picks that format from an Accept header.
 */
#include "metrics/exposition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "metrics/registry.h"

namespace quorvex::metrics {
namespace {

TEST(FormatValue, WritesWhatPrometheusReadsBack) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {2, "2"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {8.45e6, "8450000"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // 1.0 / 3 needs 16 digits to read back as the same double, while 0.1 needs just one. 8.45e6 is
  // written out in full, but 1e21 gets an exponent.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(EscapeLabel, EscapesBackslashQuoteAndLineFeedOnly) {
  // In the raw literals a backslash is an ordinary character, so the \n in the expected text is
  // two characters, while the one in the input is a real line feed. The tab and the é pass through
  // unchanged.
  EXPECT_EQ(EscapeLabel(R"(a\b"c)"
                        "\nd\té"),
            R"(a\\b\"c\nd)"
            "\té");
}

TEST(Writer, TextFormatNamesCounterFamiliesByTheirSamples) {
  Writer w(Format::Text);
  // Help text in this format keeps its quotes and escapes only backslash and line feed; the label
  // values below have their quotes escaped too.
  w.Family("quorvex_x", Type::Counter, "Help with \\ and\nnewline \"quoted\".");
  w.Count({{"slug", "a\"b"}, {"pipeline_id", "p\\1"}}, 3);
  w.Family("quorvex_g", Type::Gauge, "A gauge.");
  // An empty suffix and no labels give the bare family name, without braces.
  w.Sample("", {}, 0.5);
  EXPECT_EQ(w.Finish(),
            "# HELP quorvex_x_total Help with \\\\ and\\nnewline \"quoted\".\n"
            "# TYPE quorvex_x_total counter\n"
            "quorvex_x_total{slug=\"a\\\"b\",pipeline_id=\"p\\\\1\"} 3\n"
            "# HELP quorvex_g A gauge.\n"
            "# TYPE quorvex_g gauge\n"
            "quorvex_g 0.5\n");
}

TEST(Writer, OpenMetricsNamesCounterFamiliesWithoutSuffixAndEnds) {
  Writer w(Format::OpenMetrics);
  // Here, unlike in the text format, quotes in the help text are escaped, and _total appears only
  // on the sample.
  w.Family("quorvex_x", Type::Counter, "Say \"hi\".");
  w.Count({}, 1);
  EXPECT_EQ(w.Finish(),
            "# HELP quorvex_x Say \\\"hi\\\".\n"
            "# TYPE quorvex_x counter\n"
            "quorvex_x_total 1\n"
            "# EOF\n");
}

TEST(Negotiate, OpenMetricsOnlyWhenAsked) {
  EXPECT_EQ(Negotiate(""), Format::Text);
  EXPECT_EQ(Negotiate("text/plain;version=0.0.4;q=0.3,*/*;q=0.2"), Format::Text);
  EXPECT_EQ(Negotiate("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"),
            Format::OpenMetrics);
  EXPECT_EQ(ContentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
}

TEST(Histogram, BucketsAreCumulativeAndBoundsInclusive) {
  Histogram h("quorvex_h_seconds", "H.", {0.25, 1, 10});
  // 0.125 and 0.25 fall within 0.25 (2), 0.5 and 1.0 bring the next bucket to 4, nothing is added
  // up to 10, and 20 counts only under +Inf (5). These values are exact in binary, so the sum is
  // exactly 21.875.
  for (double v : {0.125, 0.25, 0.5, 1.0, 20.0}) h.Observe(v);
  Writer w(Format::Text);
  h.Write(w);
  EXPECT_EQ(w.Finish(),
            "# HELP quorvex_h_seconds H.\n"
            "# TYPE quorvex_h_seconds histogram\n"
            "quorvex_h_seconds_bucket{le=\"0.25\"} 2\n"
            "quorvex_h_seconds_bucket{le=\"1\"} 4\n"
            "quorvex_h_seconds_bucket{le=\"10\"} 4\n"
            "quorvex_h_seconds_bucket{le=\"+Inf\"} 5\n"
            "quorvex_h_seconds_sum 21.875\n"
            "quorvex_h_seconds_count 5\n");
}

TEST(CounterVec, CountsPerLabelValuesAndShowsAnUnlabelledZero) {
  CounterVec byVerb("quorvex_ops", "Ops.", {"verb", "result"});
  byVerb.Add({"start", "ok"});
  // Adds to the same label values as the call before, whose default step is 1: 1 + 2 = 3.
  byVerb.Add({"start", "ok"}, 2);
  byVerb.Add({"stop", "error"});
  byVerb.Add({"only-one"});  // wrong arity: dropped
  EXPECT_EQ(byVerb.Value({"start", "ok"}), 3u);
  Writer w(Format::Text);
  byVerb.Write(w);
  // Without label names there is just one possible series, so it is written as 0 before anything
  // is added.
  CounterVec plain("quorvex_plain", "Plain.", {});
  plain.Write(w);
  EXPECT_EQ(w.Finish(),
            "# HELP quorvex_ops_total Ops.\n"
            "# TYPE quorvex_ops_total counter\n"
            "quorvex_ops_total{verb=\"start\",result=\"ok\"} 3\n"
            "quorvex_ops_total{verb=\"stop\",result=\"error\"} 1\n"
            "# HELP quorvex_plain_total Plain.\n"
            "# TYPE quorvex_plain_total counter\n"
            "quorvex_plain_total 0\n");
}

}  // namespace
}  // namespace quorvex::metrics
