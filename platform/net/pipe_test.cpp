#include "platform/net/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qv::net {
namespace {

std::string ReadString(Conn& c, size_t max = 64) {
  Bytes buf(max);
  auto n = c.Read(Background(), buf);
  if (!n.ok()) return "<" + n.error().message() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

TEST(PipeTest, WriteBlocksUntilReadersTakeEverything) {
  auto [a, b] = Pipe();
  std::promise<Error> wrote;
  auto done = wrote.get_future();
  std::thread w([&, &a = a] { wrote.set_value(a->Write(Background(), AsBytes("hello world"))); });
  // The write is synchronous: nothing is buffered, so it cannot finish before the reads.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(ReadString(*b, 5), "hello");
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ReadString(*b, 64), " world");
  EXPECT_TRUE(done.get().ok());
  w.join();
}

TEST(PipeTest, BothDirectionsAreIndependent) {
  auto [a, b] = Pipe();
  std::thread t([&, &b = b] {
    EXPECT_EQ(ReadString(*b), "ping");
    EXPECT_TRUE(b->Write(Background(), AsBytes("pong")).ok());
  });
  ASSERT_TRUE(a->Write(Background(), AsBytes("ping")).ok());
  EXPECT_EQ(ReadString(*a), "pong");
  t.join();
}

TEST(PipeTest, CloseEndsThePeerAndFailsOwnOperations) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(a->Close().ok()) << "second Close is harmless";
  Bytes buf(4);
  auto r = b->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Error::Eof()));
  Error w = b->Write(Background(), AsBytes("x"));
  EXPECT_TRUE(w.IsErrno(EPIPE)) << w.message();
  auto own = a->Read(Background(), buf);
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(own.error().IsClosed());
  EXPECT_TRUE(a->Write(Background(), AsBytes("x")).IsClosed());
}

TEST(PipeTest, CloseWakesBlockedReaderAndWriter) {
  auto [a, b] = Pipe();
  std::promise<Error> read_err, write_err;
  std::thread r([&, &a = a] {
    Bytes buf(4);
    auto n = a->Read(Background(), buf);
    read_err.set_value(n.ok() ? Error() : n.error());
  });
  std::thread w([&, &a = a] { write_err.set_value(a->Write(Background(), AsBytes("data"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(read_err.get_future().get().IsClosed());
  EXPECT_TRUE(write_err.get_future().get().IsClosed());
  r.join();
  w.join();
  // The writer's bytes were withdrawn: the peer sees the end, not half a message.
  Bytes buf(8);
  auto n = b->Read(Background(), buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().IsEof());
}

TEST(PipeTest, CloseWriteIsAHalfClose) {
  auto [a, b] = Pipe();
  ASSERT_TRUE(a->CloseWrite().ok());
  Bytes buf(4);
  auto r = b->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsEof());
  EXPECT_TRUE(a->Write(Background(), AsBytes("x")).IsErrno(EPIPE));
  // The other direction still works.
  std::thread t([&, &b = b] { EXPECT_TRUE(b->Write(Background(), AsBytes("late")).ok()); });
  EXPECT_EQ(ReadString(*a), "late");
  t.join();
}

TEST(PipeTest, DeadlinesAndContexts) {
  auto [a, b] = Pipe();
  Bytes buf(4);

  // A deadline in the past fails at once, even for a write nobody would read.
  ASSERT_TRUE(a->SetDeadline(RealClock().Now() - 1s).ok());
  auto r = a->Read(Background(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Error::Timeout()));
  EXPECT_TRUE(a->Write(Background(), AsBytes("x")).Is(Error::Timeout()));

  // A deadline set while blocked ends the blocked read.
  ASSERT_TRUE(a->SetDeadline(kNoDeadline).ok());
  std::promise<Error> err;
  std::thread t([&, &a = a] {
    auto n = a->Read(Background(), buf);
    err.set_value(n.ok() ? Error() : n.error());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a->SetReadDeadline(RealClock().Now()).ok());
  EXPECT_TRUE(err.get_future().get().Is(Error::Timeout()));
  t.join();

  // Cancelling the context wakes a blocked write.
  auto cc = WithCancel(Background());
  std::promise<Error> werr;
  std::thread w([&, &b = b] { werr.set_value(b->Write(cc.ctx, AsBytes("never read"))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cc.cancel();
  EXPECT_TRUE(werr.get_future().get().IsCanceled());
  w.join();

  // The pipe is still usable afterwards.
  ASSERT_TRUE(a->SetReadDeadline(kNoDeadline).ok());
  std::thread w2([&, &b = b] { EXPECT_TRUE(b->Write(Background(), AsBytes("ok")).ok()); });
  EXPECT_EQ(ReadString(*a), "ok");
  w2.join();
}

TEST(PipeTest, ReadFullAcrossWrites) {
  auto [a, b] = Pipe();
  std::thread t([&, &a = a] {
    EXPECT_TRUE(a->Write(Background(), AsBytes("abc")).ok());
    EXPECT_TRUE(a->Write(Background(), AsBytes("defg")).ok());
    EXPECT_TRUE(a->Close().ok());
  });
  Bytes buf(5);
  ASSERT_TRUE(ReadFull(*b, Background(), buf).ok());
  EXPECT_EQ(AsText(buf), "abcde");
  Error e = ReadFull(*b, Background(), buf);
  EXPECT_TRUE(e.IsEof());
  EXPECT_EQ(e.message(), "unexpected EOF");
  t.join();
}

TEST(PipeTest, WriteTakenInFullSucceedsWhenThePeerClosesRightAfter) {
  for (int round = 0; round < 200; ++round) {
    auto [a, b] = Pipe();
    std::thread reader([a = std::move(a)]() mutable {
      Bytes buf(3);
      EXPECT_TRUE(ReadFull(*a, Background(), buf).ok());
      // a is closed as the thread ends, possibly before the writer wakes up.
    });
    Error e = b->Write(Background(), AsBytes("abc"));
    reader.join();
    ASSERT_TRUE(e.ok()) << "round " << round << ": " << e.message();
  }
}

}  // namespace
}  // namespace qv::net
