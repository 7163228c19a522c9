/*
 * Exercises the store of per-pipeline JSON records on a real temporary directory. Records go in
 * through the Write calls, or as hand-made files where a test needs something a writer would not
 * produce, and come back through the Load calls for one key or through Collect for the whole
 * directory. Collect starts from the telemetry files and folds the input and output samples of the
 * same key into each record. Whole records are compared for equality, so a field changed by
 * accident fails a test just as a missing one does.
 */
#include "streamstore/store.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fsatomic/read.h"
#include "support/tempdir.h"

namespace quorvex::streamstore {
namespace {

using contract::OutputSample;
using contract::Telemetry;
using contract::TsAnalyze;
using namespace quorvex::testsupport;
namespace fs = std::filesystem;

// Baseline record with fixed values, so two calls with the same id compare equal. The tables
// marked present and the output bitrate of 1000 are there for samples to override visibly.
Telemetry running(std::string id) {
  Telemetry t;
  t.pipeline_id = std::move(id);
  t.pid = 100;
  t.ts = 1700000000;
  t.state = "running";
  t.input.source = "primary";
  t.input.pat_present = true;
  t.input.pmt_present = true;
  t.output_bitrate_kbps = 1000;
  t.encoder_backend = "software";
  return t;
}

// A missing result gives an empty list, so comparing with a non-empty list also fails cleanly when
// Collect returned nothing, without a dereference.
std::vector<std::string> ids(const std::optional<std::vector<Telemetry>>& ts) {
  std::vector<std::string> out;
  if (ts) {
    for (const auto& t : *ts) out.push_back(t.pipeline_id);
  }
  return out;
}

TEST(Store, WriteLoadClearEachKind) {
  TempDir dir;
  Store s = Store::New(dir.path());
  Telemetry t = running("p1");
  TsAnalyze ts{.pat_present = true, .bitrate_kbps = 5000, .pid = 9, .ts = 3};
  OutputSample out{.bitrate_kbps = 900, .ts = 4};

  ASSERT_TRUE(s.WriteHealth("p1", t));
  ASSERT_TRUE(s.WriteTs("p1", ts));
  ASSERT_TRUE(s.WriteOutput("p1", out));
  // The file names and exact bytes are checked apart from the loads, since a write and a load that
  // were wrong in the same way would still agree.
  EXPECT_EQ(ReadText(dir / "p1.health.json"), contract::ToJSON(t));
  EXPECT_EQ(ReadText(dir / "p1.ts.json"), contract::ToJSON(ts));
  EXPECT_EQ(ReadText(dir / "p1.out.json"), contract::ToJSON(out));
  EXPECT_EQ(s.LoadHealth("p1"), t);
  EXPECT_EQ(s.LoadTs("p1"), ts);
  EXPECT_EQ(s.LoadOutput("p1"), out);

  for (int round = 0; round < 2; round++) {  // clearing twice is fine
    EXPECT_TRUE(s.ClearHealth("p1"));
    EXPECT_TRUE(s.ClearTs("p1"));
    EXPECT_TRUE(s.ClearOutput("p1"));
  }
  // An empty directory also shows that the writes left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(s.LoadHealth("p1"));
  EXPECT_FALSE(s.LoadTs("p1"));
}

TEST(Store, LoadsTreatBadFilesAsMissing) {
  TempDir dir;
  Store s = Store::New(dir.path());
  // Three ways to be bad: JSON cut off in the middle, valid JSON with a string where a boolean
  // belongs, and a directory under a record's name.
  WriteText(dir / "bad.health.json", "{\"pid\":");
  WriteText(dir / "bad.ts.json", R"({"pat_present":"yes"})");
  fs::create_directory(dir / "dir.health.json");
  EXPECT_FALSE(s.LoadHealth("bad"));
  EXPECT_FALSE(s.LoadTs("bad"));
  EXPECT_FALSE(s.LoadHealth("dir"));
  EXPECT_FALSE(s.LoadHealth("none"));
}

TEST(Store, ClearFailureOtherThanMissingIsReported) {
  TempDir dir;
  Store s = Store::New(dir.path());
  // The entry inside matters: a remove call that accepts empty directories would otherwise succeed
  // and there would be no failure to report.
  fs::create_directories(dir / "p1.health.json/inside");
  auto st = s.ClearHealth("p1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("remove " + (dir / "p1.health.json")));
}

TEST(Collect, NothingToReportIsNull) {
  TempDir dir;
  Store s = Store::New(dir.path());
  EXPECT_FALSE(s.Collect()) << "empty directory";
  ASSERT_TRUE(s.WriteTs("p1", TsAnalyze{.pid = 1, .ts = 2}));
  ASSERT_TRUE(s.WriteOutput("p1", OutputSample{.bitrate_kbps = 5, .ts = 2}));
  WriteText(dir / "notes.txt", "x");
  EXPECT_FALSE(s.Collect()) << "samples without a telemetry file are never reported";
  EXPECT_FALSE(Store::New(dir / "missing").Collect()) << "directory that cannot be listed";
}

// Order by file name; skip directories, temporaries and undecodable files;
// fill an empty pipeline id from the key without touching the file.
TEST(Collect, OrderAndSkips) {
  TempDir dir;
  Store s = Store::New(dir.path());
  ASSERT_TRUE(s.WriteHealth("b", running("b")));
  ASSERT_TRUE(s.WriteHealth("a", running("a")));
  ASSERT_TRUE(s.WriteHealth("B", running("B")));
  ASSERT_TRUE(s.WriteHealth("a-2", running("a-2")));
  // The record carries an empty id, so the "keyless" expected below can only come from the file
  // name.
  ASSERT_TRUE(s.WriteHealth("keyless", running("")));
  WriteText(dir / "c.health.json.tmp", contract::ToJSON(running("c")));
  WriteText(dir / "broken.health.json", R"({"pipeline_id":"broken",)");
  WriteText(dir / "typed.health.json", R"({"pipeline_id":"typed","pid":"x"})");
  fs::create_directory(dir / "sub.health.json");
  // A valid record inside the skipped directory would show up as "inner" if Collect descended into
  // it.
  WriteText(dir / "sub.health.json/inner.health.json", contract::ToJSON(running("inner")));

  // Names compare by byte value: 'B' (0x42) comes before 'a' (0x61), and '-' (0x2D) before '.'
  // (0x2E).
  auto got = s.Collect();
  // By file name, not by key: "a-2.health.json" sorts before "a.health.json".
  EXPECT_EQ(ids(got), (std::vector<std::string>{"B", "a-2", "a", "b", "keyless"}));
  EXPECT_EQ(s.LoadHealth("keyless")->pipeline_id, "") << "the file itself is not changed";
}

// Whatever sits in the health directory under a telemetry name, the health
// task must neither hang nor read without bound: a FIFO (no writer ever
// comes), a link to an endless device and an oversized record count as
// absent, for records and samples alike, and the good records still come.
TEST(Collect, FifosDevicesAndOversizedFilesAreAbsent) {
  TempDir dir;
  Store s = Store::New(dir.path());
  Telemetry big = running("big");
  // The log text alone is as long as the limit, so the JSON around it pushes the file over.
  big.log_tail = std::string(fsatomic::kSmallFileLimit, 'x');
  Place(dir / "big.health.json", Entry::Text, contract::ToJSON(big));
  Place(dir / "fifo.health.json", Entry::Fifo);
  fs::create_symlink("/dev/zero", dir / "zero.health.json");
  ASSERT_TRUE(s.WriteHealth("ok", running("ok")));
  Place(dir / "ok.ts.json", Entry::Fifo);
  fs::create_symlink("/dev/zero", dir / "ok.out.json");

  // Lives from here to the end of the test, so it spans Collect and the loads below; a plain
  // blocking open of a FIFO for reading waits until a writer appears.
  HangGuard guard;
  auto got = s.Collect();
  ASSERT_EQ(ids(got), std::vector<std::string>{"ok"});
  EXPECT_EQ(got->front(), running("ok")) << "unreadable samples fold nothing in";
  EXPECT_FALSE(s.LoadHealth("fifo"));
  EXPECT_FALSE(s.LoadHealth("big"));
  EXPECT_FALSE(s.LoadTs("ok"));
}

TEST(Collect, FoldsSamplesIntoTheRecord) {
  struct Case {
    const char* name;
    std::optional<TsAnalyze> ts;
    std::optional<OutputSample> out;
    Telemetry want;
  };
  const Telemetry base = running("p");
  // Copies the baseline and applies one change, so each case spells out only the fields that
  // folding may alter.
  auto with = [&](auto change) {
    Telemetry t = base;
    change(t);
    return t;
  };
  // An unset sample field leaves the record alone, while a measured false or 0 overwrites it. The
  // sample's own pid and ts never reach the record: it keeps pid 100 although the samples say 1.
  const Case cases[] = {
      {"no samples", std::nullopt, std::nullopt, base},
      {"samples that measured nothing", TsAnalyze{.pid = 1, .ts = 2}, OutputSample{.ts = 2}, base},
      {"input tables lost",
       TsAnalyze{.pat_present = false, .pmt_present = false, .bitrate_kbps = 0, .pid = 1, .ts = 2},
       std::nullopt, with([](Telemetry& t) {
         t.input.pat_present = false;
         t.input.pmt_present = false;
         t.input.bitrate_kbps = 0;
       })},
      {"full input sample",
       TsAnalyze{.pat_present = true,
                 .pmt_present = true,
                 .cc_errors = 3,
                 .bitrate_kbps = 7800,
                 .audio_silence = true,
                 .pid = 1,
                 .ts = 2},
       std::nullopt, with([](Telemetry& t) {
         t.input.audio_silence = true;
         t.input.cc_errors = 3;
         t.input.bitrate_kbps = 7800;
       })},
      {"output bitrate replaces the worker's", std::nullopt,
       OutputSample{.bitrate_kbps = 900, .ts = 2},
       with([](Telemetry& t) { t.output_bitrate_kbps = 900; })},
      {"output drift only keeps the worker's bitrate", std::nullopt,
       OutputSample{.av_drift_ms = -35, .ts = 2}, with([](Telemetry& t) { t.av_drift_ms = -35; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's sample files from being folded into the next.
    TempDir dir;
    Store s = Store::New(dir.path());
    ASSERT_TRUE(s.WriteHealth("p", base));
    if (c.ts) {
      ASSERT_TRUE(s.WriteTs("p", *c.ts));
    }
    if (c.out) {
      ASSERT_TRUE(s.WriteOutput("p", *c.out));
    }
    auto got = s.Collect();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), c.want) << contract::ToJSON(got->front());
  }
}

TEST(Collect, UndecodableSampleIsIgnored) {
  TempDir dir;
  Store s = Store::New(dir.path());
  ASSERT_TRUE(s.WriteHealth("p", running("p")));
  // Both samples disagree with the baseline (false against true, 9 against 1000), so a partly
  // applied one would break the comparison below.
  WriteText(dir / "p.ts.json", R"({"pat_present":false,)");
  WriteText(dir / "p.out.json", R"({"bitrate_kbps":"9"})");
  auto got = s.Collect();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front(), running("p"));
}

// Writers in other processes replace files while the agent collects: a
// collection sees each record whole, never a torn one that it would drop.
TEST(Collect, ConcurrentRewritesNeverLoseARecord) {
  TempDir dir;
  Store s = Store::New(dir.path());
  ASSERT_TRUE(s.WriteHealth("p1", running("p1")));
  ASSERT_TRUE(s.WriteHealth("p2", running("p2")));
  // Declared before the thread that reads it, so it is destroyed only after the thread has been
  // joined.
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; !done.load(); i++) {
      Telemetry t = running("p1");
      t.uptime_seconds = i;
      // The text cycles through 0, 4096, up to 24576 bytes, so long records replace short ones and
      // the reverse; a reader that saw a mix of two would fail to decode it.
      t.log_tail = std::string(static_cast<size_t>(i % 7) * 4096, 'e');
      if (!s.WriteHealth("p1", t) || !s.WriteTs("p1", TsAnalyze{.cc_errors = i, .pid = 1, .ts = 2}))
        return;
    }
  });
  for (int i = 0; i < 200; i++) {
    auto got = s.Collect();
    // p2 is never rewritten, so it must appear in each round too. A mismatch breaks out of the
    // loop instead of returning, because the flag below still has to be set.
    if (ids(got) != std::vector<std::string>{"p1", "p2"}) {
      ADD_FAILURE() << "round " << i << " lost a record";
      break;
    }
  }
  // The writer loop watches only this flag; without it the join in the jthread destructor would
  // wait forever.
  done = true;
}

TEST(Store, RefusesKeysThatAreNotOneFileName) {
  TempDir root;
  fs::create_directory(root / "health");
  // The store sits one level below the temporary root, so a key that climbs out with ".." still
  // lands inside the test's own tree.
  Store s = Store::New(root / "health");
  // A real record where "../outside" would lead: a load that followed the key would succeed, and a
  // clear would delete the file.
  WriteText(root / "outside.health.json", contract::ToJSON(running("outside")));
  for (const std::string& key :
       std::vector<std::string>{"", ".", "..", "../outside", "a/b", std::string("p\0q", 3)}) {
    SCOPED_TRACE(key);
    auto w = s.WriteHealth(key, running("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("streamstore: invalid pipeline id "))
        << w.error().message();
    EXPECT_FALSE(s.WriteTs(key, TsAnalyze{}));
    EXPECT_FALSE(s.WriteOutput(key, OutputSample{}));
    EXPECT_FALSE(s.ClearHealth(key));
    EXPECT_FALSE(s.ClearTs(key));
    EXPECT_FALSE(s.ClearOutput(key));
    EXPECT_FALSE(s.LoadHealth(key));
    EXPECT_FALSE(s.LoadTs(key));
  }
  EXPECT_TRUE(fs::exists(root / "outside.health.json"));
  // Refusal has to come before anything is created, temporary files included.
  EXPECT_TRUE(fs::is_empty(root / "health"));
}

}  // namespace
}  // namespace quorvex::streamstore
