// Preview sessions: arguments, routing, the session table and its limits,
// expiry, and a real ffmpeg preview of a local file.
#include "preview/preview.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/saturate.h"
#include "http/file_response.h"
#include "process/subprocess.h"
#include "server_test_support.h"

namespace quorvex::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// The whole vector is compared because order matters to ffmpeg: options apply to the next file
// named, so those after -i shape the output. The time to live of 120 becomes -t, and the session
// directory prefixes both the segment pattern and the playlist.
TEST(ArgsTest, FfmpegArgumentsInOrder) {
  ArgOptions o{"/usr/bin/ffmpeg", "640x360", "800k", 2, "", "/var/cache/p/ch1", nullptr};
  std::vector<std::string> want = {"/usr/bin/ffmpeg",
                                   "-nostdin",
                                   "-y",
                                   "-i",
                                   "udp://239.1.1.1:5000?passphrase=pw",
                                   "-t",
                                   "120",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-s",
                                   "640x360",
                                   "-b:v",
                                   "800k",
                                   "-g",
                                   "48",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   "-ar",
                                   "48000",
                                   "-ac",
                                   "2",
                                   "-f",
                                   "hls",
                                   "-hls_time",
                                   "2",
                                   "-hls_list_size",
                                   "4",
                                   "-hls_flags",
                                   "delete_segments+omit_endlist+independent_segments",
                                   "-hls_segment_filename",
                                   "/var/cache/p/ch1/seg_%05d.ts",
                                   "/var/cache/p/ch1/index.m3u8"};
  // The passphrase is added to the URL whatever its scheme. No interface is named here, so the
  // lookup in the options can stay null.
  auto got = BuildFfmpegArgs("srt", "udp://239.1.1.1:5000", "", "pw", 120, o);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 38u);
}

TEST(ArgsTest, InputURLParameters) {
  // Knows one interface; an empty string means the interface has no IPv4 address.
  IPv4Lookup lookup = [](std::string_view iface) -> std::string {
    return iface == "eth1" ? "192.168.7.2" : "";
  };
  struct Case {
    std::string kind, url, iface, pass, local, want;
  };
  const Case cases[] = {
      {"udp_ts", "udp://239.1.1.1:5000", "", "", "", "udp://239.1.1.1:5000"},
      {"udp_ts", "udp://239.1.1.1:5000", "", "", "10.0.0.5",
       "udp://239.1.1.1:5000?localaddr=10.0.0.5"},
      {"srt", "srt://h:9000?mode=caller", "", "pw", "", "srt://h:9000?mode=caller&passphrase=pw"},
      {"srt", "srt://h:9000", "", "", "10.0.0.5", "srt://h:9000"},  // never for other kinds
      {"udp_ts", "rtp://239.1.1.1:5000", "", "", "10.0.0.5", "rtp://239.1.1.1:5000"},
      {"udp_ts", "udp://239.1.1.1:5000", "", "pw", "10.0.0.5",
       "udp://239.1.1.1:5000?passphrase=pw&localaddr=10.0.0.5"},
      {"udp_ts", "udp://239.1.1.1:5000", "eth1", "", "10.0.0.5",
       "udp://239.1.1.1:5000?localaddr=192.168.7.2"},
      // An interface without an IPv4 address falls back to the setting.
      {"udp_ts", "udp://239.1.1.1:5000", "lo9", "", "10.0.0.5",
       "udp://239.1.1.1:5000?localaddr=10.0.0.5"},
      {"udp_ts", "udp://239.1.1.1:5000", "lo9", "", "", "udp://239.1.1.1:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PreviewInputURL(c.kind, c.url, c.iface, c.pass, c.local, lookup), c.want);
  }
}

// Lets a test change the node's document under a running server. Load has three outcomes, an
// error, no document, or a document, and the route tests use all of them.
class FakeLoader : public DesiredLoader {
 public:
  base::Result<std::optional<contract::Desired>> Load() const override {
    std::lock_guard lk(mu_);
    if (fail_) return base::Failf("read: broken");
    return doc_;
  }
  // Replaces document and failure flag under one lock, so a Load sees both old or both new. As
  // fail defaults to false, a plain Set also ends an earlier failure.
  void Set(std::optional<contract::Desired> d, bool fail = false) {
    std::lock_guard lk(mu_);
    doc_ = std::move(d);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::optional<contract::Desired> doc_;
  bool fail_ = false;
};

contract::Pipeline pipeline(std::string slug, std::string url, std::string kind = "udp_ts") {
  contract::Pipeline p;
  // Must come before the slug is moved from on the next line.
  p.id = "p-" + slug;
  p.slug = std::move(slug);
  p.input.kind = std::move(kind);
  p.input.url = std::move(url);
  return p;
}

// Waits up to 1000 * 10 ms = 10 s. A killed child that nobody has waited for stays in /proc as a
// zombie, so true means both killed and reaped.
bool gone(pid_t pid) {
  // The waiter reaps the child, so a killed one disappears from /proc.
  for (int i = 0; i < 1000; ++i) {
    if (!fs::exists(fmt::format("/proc/{}", pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class PreviewTest : public ::testing::Test {
 protected:
  // The script ends in exec, which keeps the shell's process id, so the number it noted is that of
  // the process the server has to kill. It writes no playlist or segments; a test that needs them
  // puts them there itself.
  void SetUp() override {
    // Stands in for ffmpeg: notes its pid and arguments, then waits.
    WriteText(dir_ / "ffmpeg",
              fmt::format("#!/bin/sh\necho \"$$ $*\" >> {}\nexec sleep 300\n", dir_ / "spawned"));
    fs::permissions(dir_ / "ffmpeg", fs::perms(0755));
    // ch1 to ch3 read multicast groups and can be previewed. The others are there for refusals and
    // odd inputs: a URL of blanks only, two unicast sockets (a loopback address and a bare port),
    // and a file.
    contract::Desired d;
    d.pipelines =
        std::vector<contract::Pipeline>{pipeline("ch1", "udp://239.1.1.1:5000"),
                                        pipeline("ch2", "udp://239.1.1.2:5000"),
                                        pipeline("ch3", "udp://239.1.1.3:5000"),
                                        pipeline("nourl", "  \t"),
                                        pipeline("uni", "udp://@127.0.0.1:5000?timeout=5000000"),
                                        pipeline("any", "udp://@:5001"),
                                        pipeline("file", "/srv/in.ts", "file")};
    loader_->Set(d);
    tun_.Enabled = true;
    // Differs on purpose from the base limit of 1 set in make(), so a second session can start
    // only if the run-time value is the one applied.
    tun_.MaxConcurrent = 2;
  }

  // The optional callback runs after the defaults are filled in and before the server is built, so
  // it can override any option. Within this function its name hides the tune() method, which
  // changes run-time settings instead.
  void make(std::function<void(Options&)> tune = nullptr) {
    Options o;
    o.NodeID = "n1";
    o.FfmpegBin = dir_ / "ffmpeg";
    o.Base.VideoSize = "320x180";
    o.Base.VideoBitrate = "300k";
    o.Base.SegmentSeconds = 2;
    o.Base.TTLSeconds = 10;
    o.Dir = dir_ / "preview";
    o.Base.MaxConcurrent = 1;
    // Hands the server a copy made under the lock, so a test can change the settings between
    // requests without building the server again.
    o.Runtime = [this] {
      std::lock_guard lk(mu_);
      return tun_;
    };
    // Reads the hand-moved clock, so no session expires through real time passing while a test
    // waits for processes.
    o.Now = [this] { return base::Clock::time_point(std::chrono::nanoseconds(clock_.load())); };
    if (tune) tune(o);
    srv_ = Server::New(loader_, std::move(o),
                       base::Logger(
                           "t ",
                           [this](std::string_view l) {
                             // Log lines share mu_ with the run-time settings, as the logger may
                             // be called from a thread other than the test's.
                             std::lock_guard lk(mu_);
                             logged_ += l;
                           },
                           [] { return std::chrono::system_clock::time_point(); }));
  }

  // f runs with mu_ held. It must not issue a request or call tune() again: the Runtime callback
  // takes the same mutex, which is not recursive.
  void tune(std::function<void(Tunables&)> f) {
    std::lock_guard lk(mu_);
    f(tun_);
  }

  // The handler's answer as the server would send it.
  http::WireResponse call(std::string method, std::string path) {
    http::ServerRequest r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    return http::PrepareResponse(r, srv_->route(r));
  }

  // pid and arguments of the first n processes spawned, once they have all
  // noted themselves.
  std::vector<std::pair<pid_t, std::string>> spawned(size_t n) {
    std::vector<std::pair<pid_t, std::string>> got;
    // Gives up after about 10 s and then returns fewer than n entries, so callers check the size
    // before they index. More than n can come back too.
    for (int i = 0; i < 1000 && (got = spawned()).size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return got;
  }

  // Parses one line per process, split at the first space: "4321 -nostdin -y ..." gives 4321 and
  // the rest. The program's own path is not among the arguments. While no process has noted itself
  // the file is missing and the result is empty.
  std::vector<std::pair<pid_t, std::string>> spawned() {
    std::vector<std::pair<pid_t, std::string>> out;
    std::ifstream in(dir_ / "spawned");
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      out.emplace_back(std::stoi(line.substr(0, sp)), line.substr(sp + 1));
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::mutex mu_;
  Tunables tun_;
  std::string logged_;
  // Nanoseconds, starting at 1000 s. It is atomic because the server may read it from another
  // thread while a test moves it.
  std::atomic<std::int64_t> clock_{1'000'000'000'000};
  // Declared last so that it is destroyed first: its callbacks use mu_, tun_, logged_ and clock_,
  // and its sessions live under dir_.
  std::unique_ptr<Server> srv_;
};

// The rows share one server and run in order. The playlist of ch1 is asked for before any session
// exists, and only the last two rows start and stop one, so moving rows can change their answers.
TEST_F(PreviewTest, RouteTable) {
  make();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/preview/", 400, "missing slug\n"},
      {"GET", "/preview/", 400, "missing slug\n"},
      {"GET", "/preview/ch1", 405, "method not allowed\n"},
      {"HEAD", "/preview/ch1", 405, "method not allowed\n"},
      {"PUT", "/preview/ch1", 405, "method not allowed\n"},
      {"POST", "/preview/ch1/", 405, "method not allowed\n"},
      {"DELETE", "/preview/ch1/index.m3u8", 405, "method not allowed\n"},
      {"DELETE", "/preview/none", 204, ""},
      {"POST", "/preview/ghost", 400, "channel ghost not on this node\n"},
      {"POST", "/preview/nourl", 400, "channel nourl has no source URL to preview\n"},
      // A unicast port serves one socket, the channel's: refused before any ffmpeg.
      {"POST", "/preview/uni", 409,
       "preview: channel uni reads unicast UDP port 5000: a unicast UDP input's port serves the "
       "channel alone; only multicast inputs can be previewed beside their channel\n"},
      {"POST", "/preview/any", 409,
       "preview: channel any reads unicast UDP port 5001: a unicast UDP input's port serves the "
       "channel alone; only multicast inputs can be previewed beside their channel\n"},
      {"GET", "/preview/ch1/index.m3u8", 404, "404 page not found\n"},
      {"POST", "/preview/ch1", 202, ""},
      {"DELETE", "/preview/ch1", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    // A HEAD answer carries no body, so only its status is compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The session of ch1 is deleted right after it starts, perhaps before its process has noted
  // itself, so the file may not exist. When it does, it must not mention the two unicast inputs.
  if (fs::exists(dir_ / "spawned")) {
    const auto spawned = ReadText(dir_ / "spawned");
    EXPECT_EQ(spawned.find("127.0.0.1:5000"), std::string::npos) << spawned;
    EXPECT_EQ(spawned.find(":5001"), std::string::npos) << spawned;
  }
  // No document and a loader that fails give the client the same answer.
  loader_->Set(std::nullopt);
  EXPECT_EQ(call("POST", "/preview/ch1").body, "no desired state for node n1\n");
  loader_->Set(std::nullopt, true);
  EXPECT_EQ(call("POST", "/preview/ch1").body, "no desired state for node n1\n");
}

TEST_F(PreviewTest, SettingsTakeEffectAtTheNextRequest) {
  make();
  tune([](Tunables& t) { t.Enabled = false; });
  // The switch is checked ahead of everything else: even a GET for a session that does not exist
  // gets 503 and not 404.
  for (std::string m : {"POST", "DELETE", "GET"}) {
    auto r = call(m, m == "GET" ? "/preview/ch1/index.m3u8" : "/preview/ch1");
    EXPECT_EQ(r.status, 503) << m;
    EXPECT_EQ(r.body, "preview disabled on this node\n");
  }
  // Run-time values over the base ones; zero TTL and empty texts keep the base.
  tune([](Tunables& t) {
    t.Enabled = true;
    t.TTLSeconds = 0;
    t.VideoSize = "";
    t.VideoBitrate = "1M";
    t.SegmentSeconds = 0;
  });
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  ASSERT_EQ(spawned(1).size(), 1u);  // noted before the next one starts
  // Only these fields change, so the bitrate of 1M set before stays in force for ch2. The process
  // of ch1 already has its arguments and keeps them.
  tune([](Tunables& t) {
    t.TTLSeconds = 30;
    t.VideoSize = "1280x720";
    t.SegmentSeconds = 6;
  });
  ASSERT_EQ(call("POST", "/preview/ch2").status, 202);
  // The order is certain because ch1 was seen before ch2 was started, so s[0] belongs to ch1 and
  // s[1] to ch2.
  auto s = spawned(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0].second.find("-t 10 "), std::string::npos) << s[0].second;
  EXPECT_NE(s[0].second.find("-s 320x180 -b:v 1M "), std::string::npos) << s[0].second;
  EXPECT_NE(s[0].second.find("-hls_time 2 "), std::string::npos) << s[0].second;
  EXPECT_NE(s[1].second.find("-t 30 "), std::string::npos) << s[1].second;
  EXPECT_NE(s[1].second.find("-s 1280x720 -b:v 1M "), std::string::npos) << s[1].second;
  EXPECT_NE(s[1].second.find("-hls_time 6 "), std::string::npos) << s[1].second;
}

TEST_F(PreviewTest, LimitReplacementAndStop) {
  make();  // base limit 1, run-time limit 2
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  ASSERT_EQ(call("POST", "/preview/ch2").status, 202);
  auto first = spawned(2);
  ASSERT_EQ(first.size(), 2u);
  // Finds a process by the playlist path in its arguments, because two processes started one after
  // the other may note themselves in either order. It searches the first two only, so after ch1 is
  // restarted it still returns the old process.
  auto pidOf = [&](std::string_view slug) {
    for (auto& [pid, args] : first) {
      if (args.find(fmt::format("/{}/index.m3u8", slug)) != std::string::npos) return pid;
    }
    return pid_t(-1);
  };
  // Two sessions are running and the run-time limit is 2, so the third is refused.
  auto r = call("POST", "/preview/ch3");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body,
            "preview: concurrent preview limit reached \xe2\x80\x94 close another preview first\n");
  // The same refusal without HTTP: callers can recognise the error by identity and need not
  // compare its text.
  EXPECT_TRUE(srv_->Start("ch3").error().Is(ErrPreviewLimit()));

  // A second start of a previewing slug replaces it: old process killed,
  // directory made afresh, and the limit does not count the old one.
  WriteText(dir_ / "preview/ch1/old.ts", "x");
  // The table is full with ch1 and ch2 at this point, yet this start must succeed.
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  ASSERT_EQ(spawned(3).size(), 3u);
  EXPECT_TRUE(gone(pidOf("ch1")));
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch1/old.ts"));
  EXPECT_TRUE(fs::is_directory(dir_ / "preview/ch1"));
  EXPECT_EQ(fs::status(dir_ / "preview/ch1").permissions() & fs::perms::all, fs::perms(0755));

  // Stopping ch2 frees its place, which the start of ch3 below depends on.
  ASSERT_EQ(call("DELETE", "/preview/ch2").status, 204);
  EXPECT_TRUE(gone(pidOf("ch2")));
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch2"));
  EXPECT_EQ(call("POST", "/preview/ch3").status, 202);

  // A run-time limit of 0 removes the base limit too.
  tune([](Tunables& t) { t.MaxConcurrent = 0; });
  // ch1 and ch3 are still running, so this is a third session at once, above both the base limit
  // of 1 and the earlier run-time limit of 2.
  EXPECT_EQ(call("POST", "/preview/ch2").status, 202);
  // Counts starts and not running processes: ch1, ch2, ch1 again, ch3 and ch2 again make 5 lines.
  EXPECT_EQ(spawned(5).size(), 5u);
}

// The directory is made before the process is started, so a failed start has to remove it again as
// well as drop the slug from the table.
TEST_F(PreviewTest, SpawnFailureLeavesNothingBehind) {
  make([this](Options& o) { o.FfmpegBin = dir_ / "no-such-ffmpeg"; });
  auto r = call("POST", "/preview/ch1");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("preview spawn: start ")) << r.body;
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch1"));
  // The logger built in make() uses the prefix "t " and a clock fixed at the epoch, which makes
  // the start of the line exact.
  EXPECT_TRUE(logged_.starts_with("t 1970/01/01 00:00:00 preview ch1: spawn failed: start "))
      << logged_;
  // The slug left the table: it does not hold a place under the limit.
  tune([](Tunables& t) { t.MaxConcurrent = 1; });
  EXPECT_EQ(call("POST", "/preview/ch2").status, 400);  // same failure, not 429
}

// A regular file stands where the preview directory should be, so nothing can be created below it
// and the start ends before any process is run.
TEST_F(PreviewTest, MkdirFailure) {
  WriteText(dir_ / "blocker", "");
  make([this](Options& o) { o.Dir = dir_ / "blocker"; });
  auto r = call("POST", "/preview/ch1");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("preview mkdir: mkdir ")) << r.body;
  EXPECT_TRUE(spawned().empty());
}

// Under a permissive umask, every directory a start creates is 0755, the
// missing parents included, so no other user can plant files to be served;
// a parent that was already there keeps its mode.
TEST_F(PreviewTest, CreatedDirectoriesAreNotWorldWritable) {
  // One parent exists beforehand with a tighter mode, to tell directories the server creates from
  // those it finds.
  fs::create_directories(dir_ / "var");
  fs::permissions(dir_ / "var", fs::perms(0700));
  make([this](Options& o) { o.Dir = dir_ / "var/cache/preview"; });
  // With a umask of 0 the modes are exactly what the server asks for, so a request for 0777 would
  // show. The umask belongs to the whole process, hence it is put back before the first ASSERT,
  // which may leave the test early.
  const mode_t old = ::umask(0);
  auto r = call("POST", "/preview/ch1");
  ::umask(old);
  ASSERT_EQ(r.status, 202) << r.body;
  for (const char* d : {"var/cache", "var/cache/preview", "var/cache/preview/ch1"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(fs::status(dir_ / d).permissions() & fs::perms::all, fs::perms(0755));
  }
  EXPECT_EQ(fs::status(dir_ / "var").permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(PreviewTest, ReapingAfterTheTimeToLive) {
  make();
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  auto s = spawned(1);
  ASSERT_EQ(s.size(), 1u);
  pid_t pid = s[0].first;
  // The base time to live of 10 s applies here. A session is reaped only when the clock is past
  // its deadline, so one more nanosecond makes the difference between the two ReapExpired calls.
  clock_ += std::chrono::nanoseconds(10s).count();  // exactly at expiry: not yet
  srv_->ReapExpired();
  EXPECT_TRUE(fs::exists(dir_ / "preview/ch1"));
  clock_ += 1;
  srv_->ReapExpired();
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch1"));
  EXPECT_TRUE(gone(pid));
}

// A time to live from the control plane, however large, keeps the session
// alive (its deadlines do not wrap into the past) and is handed to ffmpeg
// cut to a century; a negative one keeps the base value.
TEST_F(PreviewTest, WildTimeToLiveIsClamped) {
  // 10'000'000'000 s is 10^19 ns, more than the roughly 9.2 * 10^18 a signed 64-bit count can
  // hold, so a plain conversion would wrap. The row of 100'000 shows that a long but reasonable
  // value passes unchanged.
  struct Case {
    std::int64_t ttl;
    std::string arg;
  } cases[] = {
      {100'000, "-t 100000 "},
      {10'000'000'000, fmt::format("-t {} ", base::kMaxSeconds)},
      {INT64_MAX, fmt::format("-t {} ", base::kMaxSeconds)},
      {-1, "-t 10 "},
  };
  // Both limits are lifted because sessions from earlier rows keep running while later ones start.
  make([](Options& o) { o.Base.MaxConcurrent = 0; });
  tune([](Tunables& t) { t.MaxConcurrent = 0; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    tune([&](Tunables& t) { t.TTLSeconds = c.ttl; });
    // Three channels in the document: the fourth case starts ch1 again.
    std::string slug = fmt::format("ch{}", n % 3 + 1);
    // Raised before the wait below, so n is the number of starts so far. The restart of ch1 adds a
    // line of its own, and the newest process is the last entry.
    ++n;
    ASSERT_EQ(call("POST", "/preview/" + slug).status, 202);
    auto s = spawned(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_NE(s.back().second.find(c.arg), std::string::npos) << s.back().second;
    // The clock has not moved since the start, so a session reaped here could only have a deadline
    // that wrapped into the past.
    srv_->ReapExpired();
    EXPECT_TRUE(fs::exists(fs::path(dir_ / "preview") / slug));
    EXPECT_TRUE(fs::exists(fmt::format("/proc/{}", s.back().first)));
  }
}

TEST_F(PreviewTest, CloseEndsEveryProcessAndRemovesTheDirectories) {
  make();
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  ASSERT_EQ(call("POST", "/preview/ch2").status, 202);
  auto s = spawned(2);
  ASSERT_EQ(s.size(), 2u);
  // Destroying the server has to end both sessions without a DELETE. The process ids were
  // collected first, as the checks below need them.
  srv_.reset();
  for (auto& [pid, args] : s) EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch1"));
  EXPECT_FALSE(fs::exists(dir_ / "preview/ch2"));
}

TEST_F(PreviewTest, ServedFilesStayInsideTheSessionDirectory) {
  make();
  ASSERT_EQ(call("POST", "/preview/ch1").status, 202);
  std::string sd = dir_ / "preview/ch1";
  WriteText(sd + "/index.m3u8", "#EXTM3U\n");
  WriteText(sd + "/seg_00001.ts", "G");
  WriteText(sd + "/SEG.TS", "G");
  WriteText(dir_ / "preview/secret.ts", "secret");
  WriteText(dir_ / "outside", "secret");
  // Two ways out of the directory: an absolute link to a file outside the preview tree, and a
  // relative one to a file just above the session. Both targets exist, so a 404 is a refusal and
  // not a dangling link.
  fs::create_symlink(dir_ / "outside", sd + "/leak.ts");
  fs::create_symlink("../secret.ts", sd + "/up.ts");
  // Opening a fifo without a writer could block the request, so a name ending in .ts is not enough
  // for a file to be served.
  ASSERT_EQ(::mkfifo((sd + "/fifo.ts").c_str(), 0644), 0);
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // The content type depends on the exact extension: .ts gives video/mp2t, while .TS falls back to
  // application/octet-stream. The name of 300 characters is longer than the 255 that Linux file
  // systems commonly allow.
  const Case cases[] = {
      {"/preview/ch1/index.m3u8", 200, "application/vnd.apple.mpegurl"},
      {"/preview/ch1/seg_00001.ts", 200, "video/mp2t"},
      {"/preview/ch1/SEG.TS", 200, "application/octet-stream"},
      {"/preview/ch1/leak.ts", 404, ""},
      {"/preview/ch1/up.ts", 404, ""},
      {"/preview/ch1/fifo.ts", 404, ""},
      {"/preview/ch1/../secret.ts", 404, ""},  // when a router lets it through uncleaned
      {"/preview/ch1/", 404, ""},
      {"/preview/../outside", 404, ""},  // ".." as the slug never reaches a file
      // A name the kernel refuses to look at is as missing as any other.
      {"/preview/ch1/" + std::string(300, 'n') + ".ts", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::ServerRequest req;
    req.method = "GET";
    req.path = c.path;
    // The request goes straight to route() with its path as written, so the ".." rows arrive
    // without any cleaning by a router.
    http::WireResponse w = http::PrepareResponse(req, srv_->route(req));
    EXPECT_EQ(w.status, c.status);
    if (c.status == 404) {
      // Each refused path gets the same text as a file that does not exist, so the answer does not
      // tell the reasons apart.
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), c.type);
      EXPECT_EQ(w.headers.Get("Cache-Control").value_or(""), "no-store, private");
    }
  }
}

// ffmpeg itself previewing a local file: playlist and segments come out
// with their content types, and Stop removes them.
TEST_F(PreviewTest, RealFfmpegPreviewOfAFile) {
  std::string input = dir_ / "in.ts";
  process::SpawnOptions gen;
  // A five-second clip with a test picture and a tone, so the preview has both video and audio to
  // encode.
  gen.argv = {"ffmpeg",  "-nostdin",  "-loglevel", "error",
              "-f",      "lavfi",     "-i",        "testsrc=size=320x240:rate=25",
              "-f",      "lavfi",     "-i",        "sine=frequency=440",
              "-t",      "5",         "-c:v",      "libx264",
              "-preset", "ultrafast", "-c:a",      "aac",
              "-f",      "mpegts",    input};
  // Waits for the clip to be finished before the preview reads it. This test needs a real ffmpeg
  // on the PATH.
  auto g = process::Capture(base::Context::Background(), std::move(gen));
  ASSERT_TRUE(g && g->status.ok()) << (g ? g->out : g.error().message());
  contract::Desired d;
  d.pipelines = std::vector<contract::Pipeline>{pipeline("live", input, "file")};
  loader_->Set(d);
  // Works before make() because the server asks for the run-time settings only when they are
  // needed. Short segments bring the first playlist entry sooner.
  tune([](Tunables& t) { t.SegmentSeconds = 1; });
  make([](Options& o) { o.FfmpegBin = "ffmpeg"; });
  ASSERT_EQ(call("POST", "/preview/live").status, 202);
  std::string playlist = dir_ / "preview/live/index.m3u8";
  std::string text;
  // Polls up to 600 * 50 ms = 30 s for the first segment name; the ASSERT below reports a timeout.
  for (int i = 0; i < 600 && text.find("seg_") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = ReadText(playlist);
  }
  ASSERT_NE(text.find("seg_"), std::string::npos) << text;
  http::ServerRequest req;
  req.method = "GET";
  req.path = "/preview/live/index.m3u8";
  http::WireResponse w = http::PrepareResponse(req, srv_->route(req));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "application/vnd.apple.mpegurl");
  // Cuts the segment's name out of the playlist, from "seg_" to the end of that line, so the next
  // request asks for a file ffmpeg has actually listed.
  size_t at = text.find("seg_");
  std::string seg = text.substr(at, text.find('\n', at) - at);
  EXPECT_TRUE(seg.ends_with(".ts")) << seg;
  req.path = "/preview/live/" + seg;
  w = http::PrepareResponse(req, srv_->route(req));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "video/mp2t");
  // A segment is answered as an open file and not as body text, so its first byte is read through
  // the file slice.
  ASSERT_TRUE(w.file.has_value());
  char sync = 0;
  EXPECT_EQ(http::ReadSlice(*w.file, 0, &sync, 1), 1);
  EXPECT_EQ(sync, 0x47);  // a transport-stream packet
  EXPECT_EQ(call("DELETE", "/preview/live").status, 204);
  EXPECT_FALSE(fs::exists(dir_ / "preview/live"));
}

}  // namespace
}  // namespace quorvex::preview
