/*
 * Tests the on-disk store against real temporary directories. Each store test points a Store at a
 * fresh directory, acts through Write, Load and Remove, and compares the results with what the
 * file system holds. Load answers on two levels: an error, or success holding either a value or
 * nothing, so a missing file is told apart from a damaged one. One further test sends captured
 * documents through ParseEffective and ToJSON without a store.
 */
#include "effstore/store.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsatomic/read.h"
#include "support/load_check.h"
#include "support/tempdir.h"

namespace quorvex::effstore {
namespace {

using namespace quorvex::testsupport;
namespace fs = std::filesystem;

const Effective kSlate{.mode = "slate",
                       .argv = {"ffmpeg", "-re", "-i", "/var/cache/quorvex/assets/ab.ts"}};

TEST(Store, WriteThenLoad) {
  TempDir dir;
  Store s = Store::New(dir.path());
  ASSERT_TRUE(s.Write("news", kSlate));
  EXPECT_EQ(s.path("news"), dir / "news.eff.json");
  // The text is compared whole, so key order and the absence of blanks and a final newline are
  // part of the format.
  EXPECT_EQ(ReadText(dir / "news.eff.json"),
            R"({"mode":"slate","argv":["ffmpeg","-re","-i","/var/cache/quorvex/assets/ab.ts"]})");
  EXPECT_FALSE(fs::exists(dir / "news.eff.json.tmp"));
  auto got = s.Load("news");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, kSlate);
}

TEST(Store, LoadOutcomes) {
  struct Case {
    const char* name;
    Entry entry;  // what sits at the slug's file name
    std::string content;
    bool found;
    const char* err;  // expected start of the error, nullptr: none
    Effective want;
  };
  // Valid JSON, one byte over the cap: refused before it is read whole.
  const std::string huge = R"({"mode":"slate","argv":[")" +
                           std::string(fsatomic::kSmallFileLimit + 1 - 28, 'x') + R"("]})";
  // A missing file is the one case with neither a value nor an error. A null argv and an empty one
  // both equal an Effective whose argv was left unset.
  const Case cases[] = {
      {"no file", Entry::None, "", false, nullptr, {}},
      {"not JSON", Entry::Text, "{\"mode\":", false, "effstore: parse news: json: ", {}},
      {"wrong type",
       Entry::Text,
       R"({"argv":"ffmpeg"})",
       false,
       "effstore: parse news: json: ",
       {}},
      {"directory", Entry::Dir, "", false, "effstore: read news: read ", {}},
      {"fifo", Entry::Fifo, "", false, "effstore: read news: read ", {}},
      {"oversized", Entry::Text, huge, false, "effstore: read news: read ", {}},
      {"null argv",
       Entry::Text,
       R"({"mode":"slate","argv":null})",
       true,
       nullptr,
       {.mode = "slate"}},
      {"empty argv", Entry::Text, R"({"mode":"live","argv":[]})", true, nullptr, {.mode = "live"}},
  };
  // The fixed text around the x's is 25 bytes before and 3 after, 28 in all, so the document ends
  // up one byte past the limit.
  ASSERT_EQ(huge.size(), fsatomic::kSmallFileLimit + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Place(dir / "news.eff.json", c.entry, c.content);
    // Opening a fifo with no writer can block forever, so the guard must stand before Load runs.
    HangGuard guard;
    auto got = Store::New(dir.path()).Load("news");
    if (CheckLoad(got, c.err, c.found)) {
      EXPECT_EQ(**got, c.want);
    }
  }
}

// Files written before keep their bytes through a read and a write.
TEST(Effective, CapturedFilesRoundTrip) {
  std::istringstream in(
      ReadText(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/contract/effective.jsonl"));
  int n = 0;
  for (std::string doc; std::getline(in, doc); n++) {
    auto e = ParseEffective(doc);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(ToJSON(*e), doc);
  }
  // An empty fixture would skip the loop and pass, so at least one line is demanded.
  EXPECT_GT(n, 0);
}

TEST(Store, RemoveIsIdempotent) {
  TempDir dir;
  Store s = Store::New(dir.path());
  ASSERT_TRUE(s.Write("news", kSlate));
  EXPECT_TRUE(s.Remove("news"));
  EXPECT_FALSE(fs::exists(dir / "news.eff.json"));
  EXPECT_TRUE(s.Remove("news"));
  auto got = s.Load("news");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// A slug from the control plane must never reach outside the directory.
TEST(Store, RefusesSlugsThatAreNotOneFileName) {
  TempDir root;
  fs::create_directory(root / "effective");
  Store s = Store::New(root / "effective");
  // With the store's suffix added, slug ../victim would resolve to exactly this file.
  WriteText(root / "victim.eff.json", R"({"mode":"slate","argv":["rm"]})");
  // The explicit length 3 keeps the NUL byte, which would otherwise end the string at x.
  for (const std::string& slug :
       std::vector<std::string>{"", ".", "..", "../victim", "a/b", std::string("x\0y", 3)}) {
    SCOPED_TRACE(slug);
    auto w = s.Write(slug, kSlate);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("effstore: invalid slug ")) << w.error().message();
    auto l = s.Load(slug);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with("effstore: invalid slug "));
    EXPECT_FALSE(s.Remove(slug));
  }
  EXPECT_EQ(ReadText(root / "victim.eff.json"), R"({"mode":"slate","argv":["rm"]})");
  EXPECT_TRUE(fs::is_empty(root / "effective"));
}

}  // namespace
}  // namespace quorvex::effstore
