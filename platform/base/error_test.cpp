#include "platform/base/error.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace qv {
namespace {

TEST(Error, WrapRendersPrefixChainAndKeepsKinds) {
  Error base = Error::FromErrno(ECONNREFUSED, "connect");
  Error wrapped = Wrap(Wrap(base, "relay: dial"), "daemon");
  EXPECT_EQ(wrapped.message(), "daemon: relay: dial: connect: Connection refused");
  EXPECT_TRUE(wrapped.IsErrno(ECONNREFUSED));
  EXPECT_FALSE(wrapped.IsErrno(ETIMEDOUT));
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_EQ(wrapped.own_message(), "daemon");
  EXPECT_EQ(wrapped.cause().message(), "relay: dial: connect: Connection refused");
}

TEST(Error, WrappingSuccessStaysSuccess) {
  EXPECT_TRUE(Wrap(Error(), "x").ok());
  EXPECT_TRUE(Error().message().empty());
}

TEST(Error, SentinelsAreRecognisedThroughWrappers) {
  Error e = Wrap(Error::Canceled(), "control: poll");
  EXPECT_TRUE(e.IsCanceled());
  EXPECT_TRUE(e.Is(Error::Canceled()));
  EXPECT_FALSE(e.Is(Error::DeadlineExceeded()));
  EXPECT_TRUE(Wrap(Error::Timeout(), "read").IsDeadline());
  EXPECT_FALSE(Error::Timeout().Is(Error::DeadlineExceeded()));  // same kind, other sentinel
  EXPECT_TRUE(Wrap(Error::Eof(), "x").IsEof());
  // A new error with the same text is not the sentinel.
  EXPECT_FALSE(Error::New("EOF").Is(Error::Eof()));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  QV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Error Check(int v) {
  QV_RETURN_IF_ERROR(Quarter(v).error());
  return Error();
}

// A thread may still end with a sentinel while the process exits (a connection closing as main
// returns): the sentinel must still be itself after the statics are torn down.
TEST(Error, SentinelsSurviveTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no sentinel made yet
  EXPECT_EXIT(
      {
        // Registered before the sentinels exist, so it runs after anything made below is gone.
        std::atexit([] {
          // Fresh errors take the memory a destroyed sentinel would have given back.
          std::vector<Error> fresh;
          for (int i = 0; i < 64; ++i) fresh.push_back(Error::New("not a sentinel"));
          const bool same = Error::Eof().own_message() == "EOF" && Error::Eof().IsEof() &&
                            Error::Closed().own_message() == "use of closed network connection" &&
                            Error::Canceled().IsCanceled() && Error::Timeout().IsDeadline() &&
                            Error::DeadlineExceeded().IsDeadline();
          std::_Exit(same ? 0 : 3);
        });
        for (const Error& e : {Error::Eof(), Error::Closed(), Error::Canceled(), Error::Timeout(),
                               Error::DeadlineExceeded()}) {
          EXPECT_FALSE(e.ok());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Result, PropagatesValuesAndErrors) {
  EXPECT_EQ(*Quarter(12), 3);
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_TRUE(Check(8).ok());
  EXPECT_FALSE(Check(2).ok());
  EXPECT_EQ(Quarter(3).value_or(-1), -1);
}

TEST(Result, ValueOfAnErrorAbortsWithItsTextInEveryBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)*Quarter(6), "fatal: value of a failed result: odd");
  const Result<int> failed = Quarter(6);
  EXPECT_DEATH((void)failed.value(), "value of a failed result: odd");
  EXPECT_DEATH((void)std::move(*Quarter(6)), "odd");
}

}  // namespace
}  // namespace qv
