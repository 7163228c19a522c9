/*
 * Checks the on-disk cache of the desired document: what Load makes of whatever sits at the path,
 * and that Save either replaces the file whole or leaves the old one. Store::New prepares the
 * directory, Save writes through a temporary name beside the target, and Load tells a missing file
 * (no error, no document) from one it cannot read or parse. The tests run on real files in a
 * temporary directory, with twoChannels supplying documents that differ by generation.
 */
#include "nodestore/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/load_check.h"
#include "support/tempdir.h"

namespace quorvex::nodestore {
namespace {

using namespace quorvex::testsupport;
namespace fs = std::filesystem;

// The second channel is a copy of the first, so only id and slug differ. Settings stay unset,
// which the save test relies on when it looks for that key in the text.
contract::Desired twoChannels(std::int64_t generation) {
  contract::Desired d;
  d.node_id = "node-1";
  contract::Pipeline a;
  a.id = "p-a";
  a.slug = "news";
  a.generation = generation;
  a.argv = std::vector<std::string>{"ffmpeg", "-i", "udp://239.1.1.1:5000"};
  contract::Pipeline b = a;
  b.id = "p-b";
  b.slug = "sport";
  d.pipelines = std::vector<contract::Pipeline>{a, b};
  return d;
}

TEST(Store, LoadOutcomes) {
  struct Case {
    const char* name;
    Entry entry;  // what sits at the cache path
    std::string content;
    bool found;
    const char* errPrefix;  // nullptr: no error
  };
  // Valid JSON, one byte over the cap of a pull.
  const std::string huge =
      R"({"node_id":")" + std::string(contract::kDesiredMaxBytes + 1 - 14, 'n') + R"("})";
  // The text around the run of n is 12 characters in front and 2 behind, hence the 14 taken off
  // above. This guards the sum: a document at or under the cap would load and prove nothing.
  ASSERT_EQ(huge.size(), contract::kDesiredMaxBytes + 1);
  const Case cases[] = {
      {"no file", Entry::None, "", false, nullptr},
      {"empty object", Entry::Text, "{}", true, nullptr},
      {"empty file", Entry::Text, "", false, "json: "},
      {"truncated", Entry::Text, R"({"node_id":"n","pipelines":[{"slug":"news")", false, "json: "},
      {"wrong type", Entry::Text, R"({"pipelines":{}})", false, "json: cannot unmarshal"},
      {"directory", Entry::Dir, "", false, "read "},
      {"fifo", Entry::Fifo, "", false, "read "},
      {"oversized", Entry::Text, huge, false, "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "desired.json";
    Place(path, c.entry, c.content);
    // Opening a fifo for reading normally blocks until a writer comes, so the guard is in place
    // before Load runs.
    HangGuard guard;
    auto got = Store::New(path).Load();
    if (CheckLoad(got, c.errPrefix, c.found)) {
      // The only case that is found holds an empty object, so both fields must be absent and not
      // merely empty.
      EXPECT_FALSE((*got)->pipelines);
      EXPECT_FALSE((*got)->settings);
    }
  }
}

TEST(Store, SaveWritesCompactDocumentAndLoadsItBack) {
  TempDir dir;
  std::string path = dir / "var/lib/quorvex/desired.json";
  // The umask is fixed while New creates the missing parents, so the expected mode does not depend
  // on who runs the test: 0777 without 022 is 0755.
  mode_t old = ::umask(022);
  Store s = Store::New(path);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "var/lib/quorvex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  contract::Desired d = twoChannels(3);
  ASSERT_TRUE(s.Save(d));
  std::string text = ReadText(path);
  EXPECT_EQ(text, contract::ToJSON(d));
  EXPECT_EQ(text.find("settings"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto got = s.Load();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, d);
}

TEST(Store, FailedSaveKeepsThePreviousCache) {
  TempDir dir;
  std::string path = dir / "state/desired.json";
  Store s = Store::New(path);
  ASSERT_TRUE(s.Save(twoChannels(1)));
  const std::string before = ReadText(path);

  // The temporary name is taken by a directory the writer cannot replace.
  fs::create_directories(path + ".tmp/blocker");
  // A directory with something in it can be neither unlinked nor overwritten by a file, so the
  // save fails before it touches the cache itself.
  auto st = s.Save(twoChannels(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(path), before);

  // New made the directory and Save does not make it again, so the failure shows up when the
  // temporary file is opened.
  fs::remove_all(dir / "state");
  st = s.Save(twoChannels(2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + path + ".tmp: no such file or directory");
}

// The agent saves from its re-pull task and from control pushes at once;
// the shared temporary name must not make either fail or tear the file.
TEST(Store, ConcurrentSavesAllSucceed) {
  TempDir dir;
  Store s = Store::New(dir / "desired.json");
  std::vector<std::string> errors(4);
  {
    // The jthreads join at the end of this scope, so the errors are read only after all savers are
    // done. Each thread writes its own slot and needs no lock.
    std::vector<std::jthread> savers;
    for (int i = 0; i < 4; i++) {
      // Each thread saves through its own copy of the store, so whatever keeps the savers apart
      // has to be shared between copies.
      savers.emplace_back([&, i, copy = s] {
        for (int n = 0; n < 15; n++) {
          if (auto st = copy.Save(twoChannels(i * 100 + n)); !st) {
            errors[i] = st.error().message();
            return;
          }
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto got = s.Load();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->pipelines->size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "desired.json.tmp"));
}

}  // namespace
}  // namespace quorvex::nodestore
