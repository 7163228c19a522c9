/*
 * Checks JSON reading and writing. On the way in, Parse takes a whole text and ParseFirst just the
 * leading value, and ObjectReader then moves fields into a struct with strict types. On the way
 * out, Writer builds compact text through chained calls, and FormatFloat picks the form of a
 * number. Several cases parse the written text again, which ties the two halves together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex::base::json {
namespace {

// The plain members cannot tell null from zero. The two optional ones can: null or a missing key
// leaves them empty, while 0 or [] sets them.
struct Rec {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  int small = 0;
  double f = 0;
  std::optional<std::int64_t> oi;
  std::optional<std::vector<std::string>> list;
};

// The reader keeps a failure until status() is asked, so no call needs its own check. The order of
// the calls decides which error is reported when several fields are bad: b is read before i.
Status readRec(const Value& v, Rec& r) {
  ObjectReader o(v, "Rec");
  o.String("s", r.s);
  o.Bool("b", r.b);
  o.Int("i", r.i);
  o.Int("small", r.small);
  o.Float("f", r.f);
  o.OptInt("oi", r.oi);
  o.StringList("list", r.list);
  return o.status();
}

// Syntax errors from Parse and type errors from readRec leave by the same path, so the tables
// below need not tell them apart.
Result<Rec> parseRec(std::string_view text) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  Rec r;
  if (auto st = readRec(*v, r); !st) return Fail(st.error());
  return r;
}

TEST(JsonReadTest, StrictTypedReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"s":"x","b":true,"i":-3,"small":7,"f":1.5,"oi":4,"list":["a"]})", true},
      {R"({"unknown":{"deep":[1,2]},"s":"x"})", true},  // unknown keys ignored
      {R"({"i":5e0})", false},                          // fraction form for an int
      {R"({"i":5.5})", false},
      {R"({"i":"5"})", false},
      {R"({"i":9223372036854775807})", true},
      {R"({"i":9223372036854775808})", false},  // overflows int64
      {R"({"small":2147483648})", false},       // overflows int
      {R"({"s":5})", false},
      {R"({"b":"true"})", false},
      {R"({"b":1})", false},
      {R"({"f":"1"})", false},
      {R"({"f":3})", true},  // an integer is a valid number
      {R"({"list":"a"})", false},
      {R"({"list":[1]})", false},
      {R"({"oi":true})", false},
      {R"([])", false},  // not an object
      {R"("x")", false},
      {R"(null)", true},
      {R"({"s":"x"} trailing)", false},  // Parse takes the whole text
      {R"({"s":"x"}   )", true},
      {R"({"s":)", false},
  };
  for (const auto& c : cases) {
    auto r = parseRec(c.text);
    // The parser's message is added only on failure, since a successful result has no error to
    // read.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message());
  }
}

TEST(JsonReadTest, NullAndMissingGiveZeroValues) {
  auto r = parseRec(R"({"s":null,"b":null,"i":null,"f":null,"oi":null,"list":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->s, "");
  EXPECT_FALSE(r->b);
  EXPECT_EQ(r->i, 0);
  EXPECT_EQ(r->f, 0);
  EXPECT_FALSE(r->oi.has_value());
  EXPECT_FALSE(r->list.has_value());

  // The counterpart of the nulls above: an empty list and a zero are present values, so both
  // optionals must be set.
  auto empty = parseRec(R"({"list":[],"oi":0})");
  ASSERT_TRUE(empty);
  // Checked before the list is dereferenced on the next line.
  ASSERT_TRUE(empty->list.has_value());
  EXPECT_TRUE(empty->list->empty());
  EXPECT_EQ(empty->oi, 0);
}

TEST(JsonReadTest, TypeErrorNamesTheField) {
  auto r = parseRec(R"({"s":"ok","i":"5"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into Rec.i of type int64");
  // The first error wins; later fields are not read.
  auto two = parseRec(R"({"b":1,"i":"5"})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "json: cannot unmarshal number 1 into Rec.b of type bool");
}

TEST(JsonReadTest, SyntaxErrorDoesNotQuoteTheContent) {
  // An unterminated string that might be a secret must not reach the logs.
  auto r = Parse(R"({"secret":"hunter2)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u);
  auto bad = Parse(R"({"a":tru})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("tru"), std::string::npos) << bad.error().message();
}

TEST(JsonParseFirstTest, TrailingBytesAreNotRead) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"s":"x"}garbage that is not json)", true},
      {R"({"s":"x"}{"s":"y"})", true},
      {"{\"s\":\"x\"}\n\x01\xff", true},
      {R"(  {"s":"x"})", true},
      {R"({"s":"x")", false},
      {"", false},
  };
  // The value is read only for cases that should parse; v holds an error in the others. In the
  // case with two objects, the expected "x" shows that the first one was taken.
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((*v)["s"], "x") << c.text;
    }
  }
}

// Keys z, a, m show that nothing is sorted. An absent list or number is written as null, but an
// empty vector as []. Raw text goes in unchanged, and the commas come from the writer, not the
// caller.
TEST(JsonWriterTest, KeysInCallOrderAndCompact) {
  Writer w;
  w.BeginObject();
  w.Key("z").Int(1);
  w.Key("a").BeginArray().String("x").Null().Bool(false).EndArray();
  w.Key("m").BeginObject().EndObject();
  w.Key("e").BeginArray().EndArray();
  w.Key("n").StringList(std::nullopt);
  w.Key("l").StringList(std::vector<std::string>{});
  w.Key("o").OptInt(std::optional<int>());
  w.Key("f").Float(0.5);
  w.Key("r").Raw(R"({"k":1})");
  w.EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"z":1,"a":["x",null,false],"m":{},"e":[],"n":null,"l":[],"o":null,"f":0.5,"r":{"k":1}})");
}

TEST(JsonWriterTest, StringEscaping) {
  Writer w;
  w.String("q\"b\\n\n t\t c\x01 \xC3\xA9 bad\xff end");
  EXPECT_EQ(w.str(), "\"q\\\"b\\\\n\\n t\\t c\\u0001 \xC3\xA9 bad\\ufffd end\"");
  // What we write reads back.
  auto back = Parse(w.str());
  ASSERT_TRUE(back);
  // The round trip is exact but for the bad byte, which returns as EF BF BD, the UTF-8 form of
  // U+FFFD.
  EXPECT_EQ(back->get<std::string>(), "q\"b\\n\n t\t c\x01 \xC3\xA9 bad\xEF\xBF\xBD end");
}

TEST(JsonWriterTest, FormatFloat) {
  struct Case {
    double f;
    const char* want;
  };
  // Plain digits are used up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to the even neighbour ending in 2.
  const Case cases[] = {
      {2, "2"},
      {0, "0"},
      {0.75, "0.75"},
      {0.1, "0.1"},
      {-50, "-50"},
      {-0.5, "-0.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {123456789012345680, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f), c.want) << c.want;
    // Infinity and NaN are written as null, which cannot be read back as a double.
    if (std::isfinite(c.f)) {
      auto back = Parse(FormatFloat(c.f));
      ASSERT_TRUE(back) << c.want;
      // Exact equality is intended: the text must carry enough digits to restore the same double.
      EXPECT_EQ(back->get<double>(), c.f) << c.want;
    }
  }
}

}  // namespace
}  // namespace quorvex::base::json
