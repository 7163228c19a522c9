/*
 * Checks how errors are built, wrapped and searched. Errorf formats its arguments and links an
 * Error among them as the cause, and Is and As then look along that chain. Matching goes by
 * identity, not by text, so equal messages alone prove nothing.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvex::base {
namespace {

// The local static gives each caller the same object, so copies and wraps made anywhere can be
// matched against it.
const Error& errSentinel() {
  static const Error e("preview limit reached");
  return e;
}

struct ExitCode {
  int code;
};

TEST(ErrorTest, ZeroValueIsOk) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.cause().ok());
}

TEST(ErrorTest, WrapKeepsTextAndCauseChain) {
  Error inner("open /x: permission denied");
  Error mid = Errorf("enrol: read identity {}: {}", "/x", inner);
  Error outer = Errorf("config: {}", mid);
  EXPECT_EQ(outer.message(), "config: enrol: read identity /x: open /x: permission denied");
  EXPECT_EQ(outer.cause().message(), mid.message());
  EXPECT_EQ(outer.cause().cause().message(), inner.message());
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(mid));
  EXPECT_EQ(fmt::format("{}", outer), outer.message());
}

TEST(ErrorTest, SentinelIdentityIsNotTextEquality) {
  Error copy = errSentinel();
  Error lookalike("preview limit reached");
  EXPECT_TRUE(copy.Is(errSentinel()));
  EXPECT_TRUE(Errorf("preview: {}", copy).Is(errSentinel()));
  EXPECT_FALSE(lookalike.Is(errSentinel()));
  EXPECT_FALSE(Errorf("preview: {}", lookalike).Is(errSentinel()));
  // Formatting without an Error argument wraps nothing.
  EXPECT_FALSE(Errorf("preview: {}", errSentinel().message()).Is(errSentinel()));
}

TEST(ErrorTest, LastErrorArgumentIsTheCause) {
  Error a("first"), b("second");
  // Both texts end up in the message, but b alone joins the cause chain, so Is finds no a.
  Error e = Errorf("{} then {}", a, b);
  EXPECT_EQ(e.message(), "first then second");
  EXPECT_TRUE(e.Is(b));
  EXPECT_FALSE(e.Is(a));
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  Error exit = Error("exit status 3").WithDetail(ExitCode{3});
  Error wrapped = Errorf("worker: ffmpeg: {}", exit);
  // The assertion ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(wrapped.As<ExitCode>(), nullptr);
  EXPECT_EQ(wrapped.As<ExitCode>()->code, 3);
  EXPECT_EQ(wrapped.message(), "worker: ffmpeg: exit status 3");
  EXPECT_EQ(Error("plain").As<ExitCode>(), nullptr);
  EXPECT_EQ(Error().As<ExitCode>(), nullptr);
}

TEST(ErrorTest, FailAndFailfProduceUnexpected) {
  auto f = []() -> Result<int> { return Failf("x {}", 1); };
  auto g = []() -> Status { return Fail(errSentinel()); };
  // error() may be read only when no value is held, so a wrong success has to stop the test here.
  ASSERT_FALSE(f());
  EXPECT_EQ(f().error().message(), "x 1");
  ASSERT_FALSE(g());
  EXPECT_TRUE(g().error().Is(errSentinel()));
}

}  // namespace
}  // namespace quorvex::base
