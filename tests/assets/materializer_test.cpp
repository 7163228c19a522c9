/*
 * Runs Materializer::Ensure against a real HTTPS server on the loopback address and a cache
 * directory inside a temporary one, and judges it from outside: by the returned message, the files
 * left behind, the requests the server counted and the opens inotify saw. Most tests let Served
 * register a body and hand back the matching asset, seed or damage the file at PathOf, call Ensure
 * and compare. An OpenCounter can only watch a directory that exists, and it counts from its
 * creation on, so it is made after the cache directory and after any seeding write that must not
 * count.
 */
#include "assets/materializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "cpclient/pinned.h"
#include "test_peers.h"

namespace quorvex::assets {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AssetServer;
using ::testing::HasSubstr;
using testing::OpenCounter;
using testing::StallingPeer;
using ::testing::StartsWith;
using testing::TestPKI;

constexpr const char* kSecret = "s3cret-token";

// Digest computed apart from the code under test.
std::string Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  // Two digits with a leading zero: byte 0x0a gives "0a", so the 32 bytes always make 64
  // lower-case characters.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Every name in dir, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  // With the error code, a missing directory yields an empty list instead of an exception. The
  // cancel test relies on this, since it polls before Ensure may have made the directory.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Recognises an unfinished download by its name prefix alone. It is also false when the directory
// does not exist.
bool HasTemporary(const std::string& dir) {
  for (const auto& n : Entries(dir))
    if (n.starts_with(".dl-")) return true;
  return false;
}

// Each test gets its own directories, server and materializer. The cache directory is deliberately
// not created here: a test that seeds files makes it, otherwise Ensure has to, parents included.
class MaterializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string caFile = tmp_.Write("ca.pem", TestPKI::Get().ca.certPEM);
    auto transport = cpclient::PinnedTransport(caFile);
    // A failed ASSERT leaves SetUp before the transport is dereferenced below, and GoogleTest then
    // skips the test body.
    ASSERT_TRUE(transport) << transport.error().message();
    client_ = std::make_shared<http::Client>(*transport);
    m_.CacheDir = cacheDir_;
    m_.Secret = kSecret;
    m_.Client = client_;
  }

  // An asset served by the server at /<name> with the given content.
  contract::Asset Served(const std::string& content, const std::string& ext,
                         const std::string& name = "/a") {
    // Status and gate keep their defaults, so the answer is an immediate 200. Serving the same
    // name again replaces the route but does not reset its request count.
    server_.Serve(name, {.body = content});
    return {.sha = Hex(content), .ext = ext, .url = server_.URL(name)};
  }

  // Spells out the expected file name without asking the materializer: sha "ab" with ext "ts"
  // gives "ab.ts", and with an empty ext just "ab".
  std::string PathOf(const contract::Asset& a) const {
    return cacheDir_ + "/" + a.sha + (a.ext.empty() ? "" : "." + a.ext);
  }

  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and this one reads
  // tmp_.path().
  std::string cacheDir_ = tmp_.path() + "/var/cache/assets";
  AssetServer server_;
  std::shared_ptr<const http::Client> client_;
  Materializer m_;
};

TEST_F(MaterializerTest, EmptyListTouchesNothing) {
  EXPECT_TRUE(m_.Ensure(base::Context::Background(), {}));
  // Checks the topmost directory Ensure would have to create, so even a partly made path would
  // show.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/var"));
  EXPECT_EQ(server_.Total(), 0);
}

TEST_F(MaterializerTest, CachedFileIsHashedOnceThenProvedByItsStamp) {
  const std::string content(100000, 'x');
  // Not served: any request would get 404.
  contract::Asset a{.sha = Hex(content), .ext = "mp4", .url = server_.URL("/missing")};
  fs::create_directories(cacheDir_);
  WriteText(PathOf(a), content);
  // Starts after the seeding write, so the opens counted below are the materializer's own.
  OpenCounter opens(cacheDir_, a.sha + ".mp4");

  // The count is cumulative: the first call opens the file to hash it, and the next two must leave
  // it at 1.
  for (int i = 0; i < 3; ++i) {
    auto st = m_.Ensure(base::Context::Background(), {a});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(opens.Opens(), 1) << "call " << i;
  }
  EXPECT_EQ(server_.Total(), 0);
}

TEST_F(MaterializerTest, ChangedByteIsHashedAndDownloadedAgain) {
  const std::string content = "media bytes of the slate";
  contract::Asset a = Served(content, "ts");
  fs::create_directories(cacheDir_);
  WriteText(PathOf(a), content);
  OpenCounter opens(cacheDir_, a.sha + ".ts");
  ASSERT_TRUE(m_.Ensure(base::Context::Background(), {a}));
  // Establishes that the seeded file was accepted by hashing alone, so a request seen later can
  // only come from the edit.
  ASSERT_EQ(opens.Opens(), 1);
  ASSERT_EQ(server_.Total(), 0);

  // Same size, one byte changed, modification time moved on.
  struct stat before {};
  ASSERT_EQ(::stat(PathOf(a).c_str(), &before), 0);
  {
    // Opening for both reading and writing keeps the existing bytes, where a plain output stream
    // would truncate. The put at offset 3 turns "media" into "med#a" and leaves the size alone.
    std::fstream f(PathOf(a), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('#');
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Index 1 is the modification time. A whole second is a visible step even where file times are
  // coarse.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, PathOf(a).c_str(), times, 0), 0);

  const int edited = opens.Opens();  // the edit above opened it too
  auto st = m_.Ensure(base::Context::Background(), {a});
  ASSERT_TRUE(st) << st.error().message();
  // One open for the hash and none for the install: the counter matches the final name only, so
  // writing the temporary file does not show up here.
  EXPECT_EQ(opens.Opens(), edited + 1);  // hashed, found wrong
  EXPECT_EQ(server_.Count("/a"), 1);
  EXPECT_EQ(ReadText(PathOf(a)), content);

  // The downloaded file is stamped: the next call neither hashes nor fetches.
  const int checked = opens.Opens();
  ASSERT_TRUE(m_.Ensure(base::Context::Background(), {a}));
  EXPECT_EQ(opens.Opens(), checked);
  EXPECT_EQ(server_.Count("/a"), 1);
  EXPECT_EQ(Entries(cacheDir_), std::vector<std::string>{a.sha + ".ts"});
}

TEST_F(MaterializerTest, RestoredModificationTimeDoesNotHideAChange) {
  const std::string content = "0123456789";
  contract::Asset a = Served(content, "png");
  fs::create_directories(cacheDir_);
  WriteText(PathOf(a), content);
  ASSERT_TRUE(m_.Ensure(base::Context::Background(), {a}));

  // Rewritten in place with size and modification time put back (touch -r).
  struct stat before {};
  ASSERT_EQ(::stat(PathOf(a).c_str(), &before), 0);
  {
    std::fstream f(PathOf(a), std::ios::in | std::ios::out | std::ios::binary);
    f.put('X');
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Size and modification time now equal the values seen before the edit, so a stamp made of those
  // two alone would accept the file. The change time still moves, because the kernel sets it on
  // the write and on this very call.
  ASSERT_EQ(::utimensat(AT_FDCWD, PathOf(a).c_str(), times, 0), 0);

  ASSERT_TRUE(m_.Ensure(base::Context::Background(), {a}));
  EXPECT_EQ(server_.Count("/a"), 1);
  EXPECT_EQ(ReadText(PathOf(a)), content);
}

TEST_F(MaterializerTest, DownloadsWithTheBearerSecretAndOwnerOnlyMode) {
  struct Case {
    std::string ext, content, file;
  };
  const std::string body = "a poster frame";
  const Case cases[] = {
      {"", body, Hex(body)},          // bare digest, no dot
      {"mp4", "", Hex("") + ".mp4"},  // an empty body is a file too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    contract::Asset a = Served(c.content, c.ext, "/" + c.file);
    auto st = m_.Ensure(base::Context::Background(), {a});
    ASSERT_TRUE(st) << st.error().message();
    // Built from the name in the case, not through PathOf, so the naming rule is checked against a
    // literal expectation.
    std::string path = cacheDir_ + "/" + c.file;
    EXPECT_EQ(ReadText(path), c.content);
    struct stat s {};
    ASSERT_EQ(::stat(path.c_str(), &s), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so this demands
    // exactly 0600.
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    EXPECT_EQ(server_.LastAuthorization(), std::string("Bearer ") + kSecret);
  }
  // Entries sorts its result, so this order holds only while the digest of body sorts before that
  // of the empty string, which starts with "e3b0". Another body may need the two swapped.
  EXPECT_EQ(Entries(cacheDir_), (std::vector<std::string>{cases[0].file, cases[1].file}));
}

TEST_F(MaterializerTest, NotFoundStopsTheCallAndLeavesNoTemporary) {
  contract::Asset good = Served("good", "wav", "/good");
  // Never registered with the server, which answers unknown paths with 404.
  contract::Asset gone{.sha = Hex("gone"), .ext = "wav", .url = server_.URL("/gone")};
  contract::Asset after = Served("after", "wav", "/after");

  auto st = m_.Ensure(base::Context::Background(), {good, gone, after});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "assets: fetch " + gone.sha + ": status 404");
  EXPECT_EQ(server_.Count("/after"), 0);  // not looked at
  EXPECT_EQ(Entries(cacheDir_), std::vector<std::string>{good.sha + ".wav"});

  // The asset before the failure stays installed and stamped.
  OpenCounter opens(cacheDir_, good.sha + ".wav");
  // The good asset passes on its stamp, without an open or a request, before the missing one fails
  // the call again.
  ASSERT_FALSE(m_.Ensure(base::Context::Background(), {good, gone}));
  EXPECT_EQ(opens.Opens(), 0);
  EXPECT_EQ(server_.Count("/good"), 1);
  // The failure is not remembered: both calls asked the server.
  EXPECT_EQ(server_.Count("/gone"), 2);
  EXPECT_FALSE(HasTemporary(cacheDir_));
}

TEST_F(MaterializerTest, WrongContentNeverReplacesTheFile) {
  struct Case {
    std::string name, served, sha;
  };
  const Case cases[] = {
      {"other content", "what the server has", Hex("what was asked for")},
      // Digests are compared as exact text: upper case never verifies.
      {"upper-case digest", "right bytes",
       [] {
         std::string s = Hex("right bytes");
         std::transform(s.begin(), s.end(), s.begin(), ::toupper);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/x", {.body = c.served});
    contract::Asset a{.sha = c.sha, .ext = "mov", .url = server_.URL("/x")};
    fs::create_directories(cacheDir_);
    // The seeded file does not match the digest either, which forces the download. When that fails
    // too, the old bytes must still be there, not a gap or the rejected body.
    WriteText(PathOf(a), "old, damaged");

    auto st = m_.Ensure(base::Context::Background(), {a});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("assets: fetch {}: sha mismatch: want {} got {}",
                                                c.sha, c.sha, Hex(c.served)));
    EXPECT_EQ(ReadText(PathOf(a)), "old, damaged");
    EXPECT_FALSE(HasTemporary(cacheDir_));
  }
}

TEST_F(MaterializerTest, ConcurrentCallersForOneAssetDownloadOnce) {
  const std::string content(1 << 20, 'v');
  // The gate holds the answer back, so the first download is still running while other callers
  // come in.
  server_.Serve("/big", {.body = content, .gated = true});
  contract::Asset a{.sha = Hex(content), .ext = "mp4", .url = server_.URL("/big")};

  constexpr int kCallers = 6;
  std::barrier start(kCallers);
  std::vector<std::future<base::Status>> results;
  for (int i = 0; i < kCallers; ++i) {
    // The async policy is required: a deferred call would not start until get(), and WaitTotal
    // below would wait for ever.
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return m_.Ensure(base::Context::Background(), {a});
    }));
  }
  // Only one request is certain at this point. A caller that arrives after the release finds the
  // file installed, so the count is 1 in either case.
  server_.WaitTotal(1);
  server_.Release();
  for (auto& r : results) {
    auto st = r.get();
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(server_.Count("/big"), 1);
  EXPECT_EQ(ReadText(PathOf(a)), content);
}

TEST_F(MaterializerTest, WaiterForABusyPathGivesUpWhenCancelled) {
  server_.Serve("/slow", {.body = "slow", .gated = true});
  contract::Asset a{.sha = Hex("slow"), .ext = "", .url = server_.URL("/slow")};
  auto holder =
      std::async(std::launch::async, [&] { return m_.Ensure(base::Context::Background(), {a}); });
  server_.WaitTotal(1);  // the holder is downloading, with the path's lock

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the waiter must leave although the path stays busy.
  cancel();
  auto st = m_.Ensure(ctx, {a});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "assets: fetch " + a.sha + ": context canceled");
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));

  // Has to come before holder.get(): the holder's answer is gated, and get() would block without
  // the release.
  server_.Release();
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(server_.Count("/slow"), 1);
}

TEST_F(MaterializerTest, CancelMidDownloadLeavesNoPartialFile) {
  const std::string head(64 * 1024, 'h');
  // The peer announces 1 MiB but sends only these 64 KiB, so the download can never complete by
  // itself.
  StallingPeer peer(1 << 20, head);
  contract::Asset a{.sha = Hex(std::string(1 << 20, 'h')), .ext = "ts", .url = peer.URL("/s")};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return m_.Ensure(c, {a}); });

  // Wait (bounded) until the first part of the body is on disk.
  auto partialOnDisk = [&] {
    for (const auto& n : Entries(cacheDir_)) {
      // The temporary may vanish between listing and measuring. file_size then returns the largest
      // value of its type, which never equals the head's size.
      std::error_code ec;
      if (n.starts_with(".dl-") && fs::file_size(cacheDir_ + "/" + n, ec) == head.size())
        return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!partialOnDisk() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(partialOnDisk());

  // The peer still holds the connection open: only cancellation ends the call.
  cancel();
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().message();
  EXPECT_EQ(st.error().message(),
            fmt::format("assets: fetch {}: Get \"{}\": context canceled", a.sha, a.url));
  EXPECT_EQ(Entries(cacheDir_), std::vector<std::string>{});
}

TEST_F(MaterializerTest, RefusedNamesReadAndWriteNothing) {
  const std::string digest = Hex("x");
  struct Case {
    std::string sha, ext, why;
  };
  // The checks must look at the joined name, not only at its parts: an empty sha with ext "."
  // gives "..", and with "dl-ABC123" it gives ".dl-ABC123". The explicit length 8 keeps the bytes
  // after the NUL, which a plain literal conversion would cut off.
  const Case cases[] = {
      {"../" + digest, "", "slash in sha"},
      {digest, "mp4/../../../x", "slash in ext"},
      {"", "", "empty name: the cache directory itself"},
      {".", "", "the cache directory itself"},
      {"..", "", "the parent directory"},
      {"", ".", "sha and ext that join into \"..\""},
      {digest + std::string(1, '\0') + "x", "", "NUL in sha"},
      {digest, std::string("mp4\0.png", 8), "NUL in ext"},
      {".dl-ABC123", "", "a download's temporary name"},
      {"", "dl-ABC123", "sha and ext that join into a temporary name"},
  };
  // Made up front so that the final listing proves an empty directory, not a missing one.
  fs::create_directories(cacheDir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    contract::Asset a{.sha = c.sha, .ext = c.ext, .url = server_.URL("/x")};
    auto st = m_.Ensure(base::Context::Background(), {a});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                StartsWith("assets: fetch " + c.sha + ": invalid asset file name "));
  }
  EXPECT_EQ(server_.Total(), 0);
  EXPECT_EQ(Entries(cacheDir_), std::vector<std::string>{});

  // The loop pins only the start of the message; this case pins the whole text, including the
  // joined name.
  contract::Asset slash{.sha = digest, .ext = "a/b", .url = server_.URL("/x")};
  EXPECT_EQ(m_.Ensure(base::Context::Background(), {slash}).error().message(),
            fmt::format("assets: fetch {}: invalid asset file name \"{}.a/b\": not a single "
                        "file-name component",
                        digest, digest));
}

TEST_F(MaterializerTest, FifoUnderTheAssetNameIsReplacedNotWaitedOn) {
  contract::Asset a = Served("frames", "yuv");
  fs::create_directories(cacheDir_);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(PathOf(a).c_str(), 0600), 0);
  auto st = m_.Ensure(base::Context::Background(), {a});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_regular_file(PathOf(a)));
  EXPECT_EQ(ReadText(PathOf(a)), "frames");
}

TEST_F(MaterializerTest, CacheDirectoryRemovedBehindOurBackIsMadeAgain) {
  contract::Asset a = Served("logo", "png");
  ASSERT_TRUE(m_.Ensure(base::Context::Background(), {a}));
  // The materializer still holds what it learned from the first call, so this shows that it looks
  // at the disk again before relying on it.
  fs::remove_all(tmp_.path() + "/var");
  auto st = m_.Ensure(base::Context::Background(), {a});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(PathOf(a)), "logo");
  EXPECT_EQ(server_.Count("/a"), 2);
}

TEST_F(MaterializerTest, CacheDirectoryThatCannotBeMade) {
  WriteText(tmp_.path() + "/file", "");
  // The parent is a regular file, so no directory can be made below it, and the message names that
  // component rather than the full path. PathOf still refers to cacheDir_ and does not follow this
  // change.
  m_.CacheDir = tmp_.path() + "/file/assets";
  contract::Asset a = Served("logo", "png");
  auto st = m_.Ensure(base::Context::Background(), {a});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("assets: mkdir cache: mkdir {}/file: not a directory", tmp_.path()));
  EXPECT_EQ(server_.Total(), 0);
}

TEST_F(MaterializerTest, RequestThatCannotBeBuilt) {
  contract::Asset a{.sha = Hex("z"), .ext = "", .url = "::not a url"};
  auto st = m_.Ensure(base::Context::Background(), {a});
  ASSERT_FALSE(st);
  // Only the prefix is compared, which leaves the URL parser free in how it words the reason.
  EXPECT_THAT(st.error().message(),
              StartsWith("assets: fetch " + a.sha + ": parse \"::not a url\": "));
  EXPECT_FALSE(HasTemporary(cacheDir_));
}

}  // namespace
}  // namespace quorvex::assets
