// The command line and the capture window, driven by a scripted input and a
// manual clock: no socket, no sleeping.
#include <gtest/gtest.h>

#include <deque>

#include "tsp/input.h"
#include "tsp/options.h"

namespace quorvex::tsp {
namespace {

using namespace std::chrono_literals;

// Checks command-line parsing first, then the capture loop. The parsing tests wrap each input's
// words in the fixed until, analyze and drop stages, so a case spells out only what varies. The
// capture tests give Capture two callables from one Script: the receiver plays queued steps and
// moves a manual clock, and the clock callable reads that same time. Capture therefore sees
// seconds pass at no real cost, and a test can compare the end kind, the elapsed time and the
// waits requested.
std::vector<std::string> line(std::initializer_list<std::string> input) {
  std::vector<std::string> a{"-I", "ip"};
  a.insert(a.end(), input);
  for (auto s : {"-P", "until", "--seconds", "2", "-P", "analyze", "--json", "-O", "drop"}) {
    a.emplace_back(s);
  }
  return a;
}

TEST(CommandLine, Accepted) {
  auto o = ParseCommandLine(
      line({"239.1.1.1:5000", "--local-address", "10.0.0.2", "--source", "10.9.9.9", "--source",
            "10.9.9.8", "--receive-timeout", "1500", "--no-reuse-port"}));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->address, "239.1.1.1");
  EXPECT_EQ(o->port, 5000);
  EXPECT_EQ(o->localAddress, "10.0.0.2");
  EXPECT_EQ(o->sources, (std::vector<std::string>{"10.9.9.9", "10.9.9.8"}));
  EXPECT_EQ(o->receiveTimeout, 1500ms);
  EXPECT_FALSE(o->reusePort);
  EXPECT_EQ(o->until, 2s);

  struct Endpoint {
    std::string text, address;
    int port;
  };
  // A bare port, with or without its colon, leaves the address empty. An IPv6 address needs
  // brackets, which are stripped from the result, and 65535 is the highest port.
  for (const auto& e :
       {Endpoint{"5000", "", 5000}, Endpoint{":5000", "", 5000},
        Endpoint{"host.example:1", "host.example", 1},
        Endpoint{"[ff02::1:3]:65535", "ff02::1:3", 65535}, Endpoint{"[::1]:7", "::1", 7}}) {
    auto p = ParseCommandLine(line({e.text}));
    ASSERT_TRUE(p) << e.text << ": " << p.error();
    EXPECT_EQ(p->address, e.address) << e.text;
    EXPECT_EQ(p->port, e.port) << e.text;
    // With neither option on the line, port reuse is on and no receive time-out is set.
    EXPECT_TRUE(p->reusePort);
    EXPECT_FALSE(p->receiveTimeout);
  }
}

TEST(CommandLine, UsageErrors) {
  // "::1:5000" is refused because without brackets the port can't be told from the address, and 0
  // and 70000 fall outside 1 to 65535. After "--source" the next word is the "-P" that line()
  // appends, which must not pass for its value. The lists written out in full break the fixed
  // stages themselves, so line() can't build them.
  const std::vector<std::string> cases[] = {
      line({"127.0.0.1:notaport"}),
      line({"239.1.1.1:5000?localaddr=1.2.3.4"}),
      line({"::1:5000"}),
      line({"[::1]5000"}),
      line({"0"}),
      line({"70000"}),
      line({"5000", "--receive-timeout", "soon"}),
      line({"5000", "--source"}),
      line({"5000", "--bogus"}),
      line({"5000", "6000"}),
      line({}),
      {"-I", "ip", "5000", "-P", "until", "--seconds", "1", "-O", "drop"},
      {"-I", "ip", "5000", "-P", "analyze", "--json", "-P", "zap", "-O", "drop"},
      {"-I", "file", "x.ts", "-P", "analyze", "--json", "-O", "drop"},
      {"--version"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(ParseCommandLine(args)) << ::testing::PrintToString(args);
  }
}

// A scripted input: each step is a datagram of some size or a silence, and
// takes the time it says on the manual clock.
struct Script {
  struct Step {
    std::size_t size;  // 0 with silent: a silence
    bool silent;
    // Not constant: receive() shortens it when a wait ends partway through the step.
    std::chrono::milliseconds takes;
  };
  std::deque<Step> steps;
  Analyzer::Clock::time_point now{};
  std::vector<std::optional<std::chrono::milliseconds>> waits;

  // The returned callable holds a pointer to this Script, as does the one from clock(), so the
  // Script must stay in place while Capture runs.
  ReceiveFn receive() {
    return [this](std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds> timeout) {
      waits.push_back(timeout);
      auto left = timeout;
      while (!steps.empty()) {
        Step& s = steps.front();
        if (left && s.takes > *left) break;  // nothing arrives within the wait
        now += s.takes;
        if (left) *left -= s.takes;
        // Copied because pop_front() destroys the element s refers to.
        const Step done = s;
        steps.pop_front();
        if (done.silent) continue;
        std::fill_n(buf.begin(), std::min(done.size, buf.size()), std::uint8_t{0x47});
        return UdpInput::Received{UdpInput::Received::kDatagram, done.size, 0};
      }
      // Steps remain only after the break above, which needs a finite wait, so left is set here.
      // The part already waited comes off the step: a 1 s wait against a 60 s silence leaves 59 s
      // for the next call.
      if (!steps.empty()) steps.front().takes -= *left;
      if (left) now += *left;
      return UdpInput::Received{UdpInput::Received::kTimedOut, 0, EAGAIN};
    };
  }
  NowFn clock() {
    return [this] { return now; };
  }
};

TEST(Capture, Windows) {
  struct Case {
    const char* name;
    Window window;
    std::vector<Script::Step> steps;
    CaptureEnd::Kind end;
    std::chrono::milliseconds endsBy;  // on the manual clock
  };
  // Ten bytes hold no whole 188-byte packet, yet the first such datagram must start the window.
  std::vector<Script::Step> flood(20000, Script::Step{10, false, 1ms});  // 20 s of short datagrams
  std::vector<Script::Step> oneThenSilence{{1316, false, 5ms}, {0, true, 60s}};
  const Case cases[] = {
      {"short datagrams count for the window",
       {2s, std::nullopt},
       flood,
       CaptureEnd::kWindow,
       2006ms},
      {"dead input ends at the receive time-out",
       {2s, 500ms},
       {},
       CaptureEnd::kReceiveTimeout,
       500ms},
      {"silence after the first datagram ends at the window",
       {2s, 5s},
       oneThenSilence,
       CaptureEnd::kWindow,
       2006ms},
      {"silence longer than the time-out inside the window",
       {10s, 1s},
       oneThenSilence,
       CaptureEnd::kReceiveTimeout,
       1006ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.steps.assign(c.steps.begin(), c.steps.end());
    Analyzer a;
    auto end = Capture(a, c.window, s.receive(), s.clock());
    EXPECT_EQ(end.kind, c.end);
    EXPECT_LE(s.now - Analyzer::Clock::time_point{}, c.endsBy);
    // The expected end may be up to 10 ms early but not late. With the first datagram at 5 ms, a 2
    // s window closes at 2005 ms, inside 1996 to 2006.
    EXPECT_GE(s.now - Analyzer::Clock::time_point{}, c.endsBy - 10ms);
    if (c.window.receiveTimeout) {
      // value() throws on a wait without a limit, so an unbounded wait fails the test too.
      for (auto w : s.waits) EXPECT_LE(w.value(), *c.window.receiveTimeout);
    }
  }
}

// Datagrams of the window are analysed, the one that arrives after it is
// not; the window counts from the first datagram, not from the start.
TEST(Capture, CountsFromFirstDatagram) {
  Script s;
  // The first datagram comes at 30 s, so the window runs to 31 s. The second comes at 30.9 s and
  // counts; the third would come at 31.1 s and doesn't.
  s.steps = {{0, true, 30s}, {188, false, 0ms}, {188, false, 900ms}, {188, false, 200ms}};
  Analyzer a;
  auto end = Capture(a, {1s, std::nullopt}, s.receive(), s.clock());
  EXPECT_EQ(end.kind, CaptureEnd::kWindow);
  EXPECT_EQ(a.Packets(), 2u);
}

}  // namespace
}  // namespace quorvex::tsp
