#include "fsatomic/write.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fsatomic/dir.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "support/tempdir.h"

namespace sample {
struct Rec {
  int n;
};
std::string ToJSON(const Rec& r) { return "{\"n\":" + std::to_string(r.n) + "}"; }
}  // namespace sample

namespace quorvex::fsatomic {
namespace {

using namespace quorvex::testsupport;

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every writer, so each behaviour is checked on all of them.
struct WriterCase {
  const char* name;
  base::Status (*write)(const std::string&, std::string_view);
  mode_t mode;
};
// Printed by name, so test listings do not show the struct's raw bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// A durable write as pass or fail; what a success says is checked apart.
base::Status outcome(const base::Result<Replaced>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

const WriterCase kWriters[] = {
    {"WriteJSON", [](const std::string& p, std::string_view d) { return WriteJSON(p, d); }, 0644},
    {"WriteJSONDurable",
     [](const std::string& p, std::string_view d) { return outcome(WriteJSONDurable(p, d)); },
     0644},
    {"WriteFile0600",
     [](const std::string& p, std::string_view d) { return outcome(WriteFile(p, d, 0600)); }, 0600},
};

class Writers : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_P(Writers, ReplacesWholeFileAndLeavesNoTemporary) {
  const auto& w = GetParam();
  std::string path = dir_ / "state.json";
  WriteText(path, R"({"old":"a much longer previous content that must not survive"})");
  ASSERT_TRUE(w.write(path, R"({"new":1})"));
  EXPECT_EQ(ReadText(path), R"({"new":1})");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_P(Writers, NewFileGetsItsMode) {
  const auto& w = GetParam();
  std::string path = dir_ / "fresh.json";
  ASSERT_TRUE(w.write(path, "{}"));
  EXPECT_EQ(modeOf(path), w.mode);
}

// A temporary left by a crash with a wider mode must not pass it on.
TEST_P(Writers, StaleTemporaryDoesNotLendItsMode) {
  const auto& w = GetParam();
  std::string path = dir_ / "key.pem";
  WriteText(path + ".tmp", "half-written garbage from a crash");
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(w.write(path, "secret"));
  EXPECT_EQ(ReadText(path), "secret");
  EXPECT_EQ(modeOf(path), w.mode);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_P(Writers, MissingDirectoryFailsWithOpenError) {
  const auto& w = GetParam();
  std::string path = dir_ / "gone/state.json";
  auto st = w.write(path, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + path + ".tmp: no such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
}

// The rename fails (the target is a non-empty directory): the target is
// untouched and the temporary is cleaned away.
TEST_P(Writers, FailedRenameRemovesTemporaryAndKeepsTarget) {
  const auto& w = GetParam();
  std::string path = dir_ / "busy";
  fs::create_directory(path);
  WriteText(path + "/inside", "keep");
  auto st = w.write(path, "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + path + ".tmp " + path + ": "))
      << st.error().message();
  EXPECT_EQ(ReadText(path + "/inside"), "keep");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// A write that fails half-way (file size limit) leaves the old file whole.
TEST_P(Writers, FailedWriteKeepsOldFile) {
  const auto& w = GetParam();
  std::string path = dir_ / "state.json";
  const std::string old = R"({"generation":1})";
  WriteText(path, old);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = w.write(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ".tmp: file too large");
  EXPECT_EQ(ReadText(path), old);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// A reader polling the file while it is replaced sees one of the complete
// versions every time, and never a missing file.
TEST_P(Writers, ConcurrentReaderNeverSeesMixture) {
  const auto& w = GetParam();
  std::string path = dir_ / "shared.json";
  const std::string a = "{\"v\":\"" + std::string(48 * 1024, 'a') + "\"}";
  const std::string b = "{\"v\":\"" + std::string(80 * 1024, 'b') + "\"}";
  ASSERT_TRUE(w.write(path, a));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string bad;
  std::thread reader([&] {
    while (!done.load()) {
      auto got = ReadFile(path, kSmallFileLimit);
      if (!got) {
        bad = got.error().message();
        return;
      }
      if (*got != a && *got != b) {
        bad = "mixed content of " + std::to_string(got->size()) + " bytes";
        return;
      }
      reads++;
    }
  });
  // Fewer rounds for the flushed writers: each one waits for the disk.
  const int writes = std::string_view(w.name) == "WriteJSON" ? 400 : 40;
  for (int i = 0; i < writes && bad.empty(); i++) {
    ASSERT_TRUE(w.write(path, i % 2 == 0 ? b : a));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad, "");
  EXPECT_GT(reads.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, Writers, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the rename has put the new file in place, a directory that cannot be
// synced (here: one its writer may enter and change but not open) must not
// turn the write into a failure; the sync error comes back for the log. Run
// in a child, which drops root first so the directory's mode binds it.
TEST(DurableWriters, DirectorySyncFailureAfterRenameIsSuccessWithWarning) {
  using Durable = base::Result<Replaced> (*)(const std::string&, std::string_view);
  const std::pair<const char*, Durable> writers[] = {
      {"WriteJSONDurable",
       [](const std::string& p, std::string_view d) { return WriteJSONDurable(p, d); }},
      {"WriteFile", [](const std::string& p, std::string_view d) { return WriteFile(p, d, 0600); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string sub = dir / "state";
    const std::string path = sub + "/desired.json";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the child may pass through
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    WriteText(path, "old");
    EXPECT_EXIT(
        {
          if (::geteuid() == 0) {
            constexpr uid_t kNobody = 65534;
            if (::chown(sub.c_str(), kNobody, kNobody) != 0 ||
                ::chown(path.c_str(), kNobody, kNobody) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0) {
              std::_Exit(3);
            }
          }
          if (::chmod(sub.c_str(), 0300) != 0) std::_Exit(4);
          auto r = write(path, "new");
          if (!r) {
            std::fprintf(stderr, "failed: %s\n", r.error().message().c_str());
            std::_Exit(1);
          }
          std::fprintf(stderr, "warning: %s\n", r->dirSync.message().c_str());
          std::_Exit(!r->dirSync.ok() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "warning: open " + sub + ": permission denied");
    ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(DurableWriters, SyncedDirectoryGivesNoWarning) {
  TempDir dir;
  auto a = WriteJSONDurable(dir / "a.json", "{}");
  auto b = WriteFile(dir / "b.pem", "x", 0600);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->dirSync.ok()) << a->dirSync.message();
  EXPECT_TRUE(b->dirSync.ok()) << b->dirSync.message();
}

TEST(WriteJSON, SerialisesRecordsThroughTheirToJSON) {
  TempDir dir;
  ASSERT_TRUE(WriteJSON(dir / "r.json", sample::Rec{7}));
  ASSERT_TRUE(WriteJSONDurable(dir / "d.json", sample::Rec{8}));
  EXPECT_EQ(ReadText(dir / "r.json"), R"({"n":7})");
  EXPECT_EQ(ReadText(dir / "d.json"), R"({"n":8})");
}

// A crash between a write's create and its rename leaves path.tmp; the
// file's one writer removes it at start, and the target stays as it was.
TEST(RemoveStaleTemporary, RemovesOnlyTheTemporary) {
  TempDir dir;
  WriteText(dir / "desired.json", "{}");
  WriteText(dir / "desired.json.tmp", R"({"half":)");
  ASSERT_TRUE(RemoveStaleTemporary(dir / "desired.json"));
  EXPECT_FALSE(fs::exists(dir / "desired.json.tmp"));
  EXPECT_EQ(ReadText(dir / "desired.json"), "{}");
  // Nothing to remove is no error; what cannot be removed is, by name.
  EXPECT_TRUE(RemoveStaleTemporary(dir / "desired.json"));
  fs::create_directory(dir / "busy.json.tmp");
  WriteText(dir / "busy.json.tmp/x", "");
  auto st = RemoveStaleTemporary(dir / "busy.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("remove " + (dir / "busy.json.tmp") + ": ", 0), 0u)
      << st.error().message();
}

TEST(ReadFile, MissingFileIsNotExist) {
  TempDir dir;
  auto got = ReadFile(dir / "none", kSmallFileLimit);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().message(), "open " + (dir / "none") + ": no such file or directory");
}

// Only regular files within the cap are read; anything else fails at once,
// without blocking on a FIFO or draining a device, and is not "missing".
TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
  constexpr std::size_t kLimit = 64;
  TempDir dir;
  Place(dir / "exact", Entry::Text, std::string(kLimit, 'a'));
  Place(dir / "over", Entry::Text, std::string(kLimit + 1, 'a'));
  Place(dir / "fifo", Entry::Fifo);
  Place(dir / "dir", Entry::Dir);
  fs::create_symlink(dir / "exact", dir / "link");
  struct Case {
    std::string path;
    std::string err;  // empty: reads kLimit bytes
  };
  const Case cases[] = {
      {dir / "exact", ""},
      {dir / "link", ""},
      {dir / "over", "read " + (dir / "over") + ": file too large"},
      {dir / "fifo", "read " + (dir / "fifo") + ": not a regular file"},
      {dir / "dir", "read " + (dir / "dir") + ": is a directory"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HangGuard guard;
    auto got = ReadFile(c.path, kLimit);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::string(kLimit, 'a'));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_FALSE(IsNotExist(got.error()));
  }
}

TEST(RemoveFile, MissingIsSuccessOtherFailuresAreNot) {
  TempDir dir;
  WriteText(dir / "f", "x");
  EXPECT_TRUE(RemoveFile(dir / "f"));
  EXPECT_TRUE(RemoveFile(dir / "f"));
  EXPECT_FALSE(fs::exists(dir / "f"));

  fs::create_directory(dir / "d");
  auto st = RemoveFile(dir / "d");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("remove " + (dir / "d") + ": "));
}

TEST(MkdirAll, CreatesParentsWithModeAndRefusesAFileInTheWay) {
  TempDir dir;
  mode_t old = ::umask(022);
  EXPECT_TRUE(MkdirAll(dir / "a/b/c/", 0755));
  ::umask(old);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  EXPECT_TRUE(MkdirAll(dir / "a/b/c", 0755));  // already there

  WriteText(dir / "file", "x");
  auto st = MkdirAll(dir / "file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file") + ": not a directory");
}

}  // namespace
}  // namespace quorvex::fsatomic
