// Every captured document reads into its record and writes back to the very
// same bytes. The ".jsonl" fixtures hold one compact document a line, as the
// node's writers produced them; the pretty desired document must encode to
// the first line of desired.jsonl.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/desired.h"
#include "contract/reports.h"
#include "contract/telemetry.h"
#include "fixture.h"

namespace quorvex::contract {
namespace {

using testing::Fixture;

std::vector<std::string> lines(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(Fixture(name));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

template <class T>
void expectRoundTrip(const std::string& name) {
  SCOPED_TRACE(name);
  for (const std::string& doc : lines(name)) {
    auto rec = base::json::DecodeRecord<T>(base::json::Parse(doc));
    ASSERT_TRUE(rec) << rec.error().message() << "\n" << doc;
    EXPECT_EQ(base::json::EncodeRecord(*rec), doc);
  }
}

TEST(RoundTrip, CapturedDocumentsKeepTheirBytes) {
  expectRoundTrip<Desired>("desired.jsonl");
  expectRoundTrip<Telemetry>("telemetry.jsonl");
  expectRoundTrip<TsAnalyze>("samples.jsonl");
  expectRoundTrip<OutputSample>("output_samples.jsonl");
  expectRoundTrip<HealthReport>("health_reports.jsonl");
  expectRoundTrip<CapsReport>("caps_reports.jsonl");
}

TEST(RoundTrip, PrettyDesiredDocumentEncodesCompactly) {
  auto d = ParseDesired(Fixture("desired_two_channels.json"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(ToJSON(*d), lines("desired.jsonl").front());
}

}  // namespace
}  // namespace quorvex::contract
