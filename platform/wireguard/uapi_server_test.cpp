#include "platform/wireguard/uapi_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/encoding.h"
#include "platform/net/unix_socket.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/memory_bind.h"
#include "platform/wireguard/memory_tun.h"

namespace qv::wireguard {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A client of the socket; every wait is bounded in real time, so a server that fails to
// answer fails the test instead of hanging it.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto c = net::DialUnix(Background(), path);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) conn_ = std::move(*c);
  }
  bool ok() const { return conn_ != nullptr; }

  void Send(std::string_view s) {
    ASSERT_TRUE(conn_);
    auto ctx = WithTimeout(Background(), 5s);
    Error err =
        conn_->Write(ctx.ctx, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Everything up to and including the "errno=N" line and the empty line after it; "" when
  // the stream ends or limit passes first.
  std::string Answer(std::chrono::milliseconds limit = 5000ms) {
    auto ctx = WithTimeout(Background(), limit);
    for (;;) {
      size_t at = 0;
      while ((at = buf_.find("errno=", at)) != std::string::npos && at > 0 &&
             buf_[at - 1] != '\n') {
        ++at;
      }
      if (at != std::string::npos) {
        size_t end = buf_.find("\n\n", at);
        if (end != std::string::npos) {
          std::string out = buf_.substr(0, end + 2);
          buf_.erase(0, end + 2);
          return out;
        }
      }
      if (!Fill(ctx.ctx).ok()) return "";
    }
  }

  // True when the server closed the connection (after any answer already read).
  bool ClosedByServer(std::chrono::milliseconds limit = 5000ms) {
    auto ctx = WithTimeout(Background(), limit);
    for (;;) {
      Error err = Fill(ctx.ctx);
      if (!err.ok()) return !err.IsDeadline();
    }
  }

  // True when nothing arrives within the (short, real) limit.
  bool Quiet(std::chrono::milliseconds limit = 50ms) {
    auto ctx = WithTimeout(Background(), limit);
    size_t before = buf_.size();
    Error err = Fill(ctx.ctx);
    return err.IsDeadline() && buf_.size() == before;
  }

 private:
  Error Fill(const Context& ctx) {
    uint8_t chunk[4096];
    auto n = conn_->Read(ctx, MutableByteView(chunk, sizeof chunk));
    if (!n.ok()) return n.error();
    buf_.append(reinterpret_cast<const char*>(chunk), *n);
    return Error();
  }

  std::unique_ptr<net::Conn> conn_;
  std::string buf_;
};

std::string ErrnoLine(int err) { return StrCat("errno=", -err, "\n\n"); }

class UapiServerTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = StrCat("/tmp/qv-uapi-", getpid(), "-", serial_++, ".sock");
    ::unlink(path_.c_str());
    handler_.get = [this]() -> Result<std::string> {
      ++gets_;
      return get_text_;
    };
    handler_.set = [this](std::string_view text) {
      qv::MutexLock lock(mu_);
      sets_.emplace_back(text);
      return Error();
    };
    options_.clock = &clock_;
  }
  void TearDown() override {
    if (server_) server_->Close();
    ::unlink(path_.c_str());
  }

  void Start() {
    auto l = net::ListenUnix(path_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    server_ = UapiServer::Start(std::move(*l), handler_, options_);
  }

  FakeClock clock_;
  std::string path_;
  UapiHandler handler_;
  UapiServerOptions options_;
  std::unique_ptr<UapiServer> server_;
  std::string get_text_ = "listen_port=1\n";
  std::atomic<int> gets_{0};
  qv::Mutex mu_;
  std::vector<std::string> sets_;
  static inline int serial_ = 0;
};

// Requests and their answers against a real device, with the errno values the standard
// interface gives (the wg tool prints them with strerror, so they must be negative and right).
TEST_F(UapiServerTest, AnswersAsTheStandardInterfaceDoes) {
  auto net = MemoryNetwork::New();
  auto addr = net::IPAddr::MustParse("192.0.2.7");
  // Another socket holds port 51820 at the device's address.
  auto holder = net->NewBind(addr);
  ASSERT_TRUE(holder->Open(51820).ok());
  DeviceOptions dopts;
  dopts.clock = &clock_;
  auto dev = Device::New(std::make_unique<MemoryTun>(), net->NewBind(addr), dopts).value();
  ASSERT_TRUE(dev->Up().ok());
  Device* d = dev.get();
  handler_.get = [d] { return d->IpcGet(); };
  handler_.set = [d](std::string_view text) { return d->IpcSet(text); };
  options_.max_set_bytes = 4096;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string key = HexEncode(NewPrivateKey().value());

  struct Case {
    const char* name;
    std::string request;
    int err;            // the errno answered (positive)
    bool closes;        // the server ends the connection after answering
    const char* holds;  // text the answer must contain
  } cases[] = {
      {"get", "get=1\n\n", 0, false, "listen_port=4"},
      {"set", StrCat("set=1\nprivate_key=", key, "\n\n"), 0, false, ""},
      {"empty set", "set=1\n\n", 0, false, ""},
      {"port held by another socket", "set=1\nlisten_port=51820\n\n", EADDRINUSE, false, ""},
      {"unknown key", "set=1\nbogus=1\n\n", EINVAL, false, ""},
      {"bad value", "set=1\nlisten_port=70000\n\n", EINVAL, false, ""},
      {"line without '='", "set=1\nlisten_port\n\n", EPROTO, false, ""},
      {"NUL in a value", "set=1\nfwmark=1\0\n\n"s, EINVAL, false, ""},
      {"get with more on its line", "get=1\nx\n", EINVAL, true, ""},
      {"unknown operation", "hello=1\n", EINVAL, true, ""},
      {"set over the bound", StrCat("set=1\n", std::string(5000, 'a'), "\n\n"), EMSGSIZE, true, ""},
      {"set of many lines over the bound",
       [] {
         std::string s = "set=1\n";
         while (s.size() < 6000) s += "listen_port=1\n";
         return s + "\n";
       }(),
       EMSGSIZE, true, ""},
      {"operation line without an end", std::string(100, 'g'), EMSGSIZE, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(path_);
    ASSERT_TRUE(cl.ok());
    cl.Send(c.request);
    std::string answer = cl.Answer();
    ASSERT_GE(answer.size(), 2u) << "no answer";
    EXPECT_TRUE(answer.ends_with(ErrnoLine(c.err))) << answer;
    EXPECT_NE(answer.find(c.holds), std::string::npos) << answer;
    if (c.closes) {
      EXPECT_TRUE(cl.ClosedByServer());
    } else {
      // The connection carries the next request.
      cl.Send("get=1\n\n");
      EXPECT_TRUE(cl.Answer().ends_with(ErrnoLine(0)));
    }
  }
  // The set with a key did apply; the port stayed where it was after the refused change.
  std::string get = dev->IpcGet().value();
  EXPECT_NE(get.find(StrCat("private_key=", key)), std::string::npos);
  EXPECT_NE(get.find(StrCat("listen_port=", dev->BoundPort())), std::string::npos);
  EXPECT_NE(dev->BoundPort(), 51820);
  server_->Close();
  dev->Close();
}

TEST_F(UapiServerTest, RequestsSplitAcrossReadsAndPipelined) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Client cl(path_);
  // Byte by byte: the closing "\n\n" arrives in two reads.
  for (char ch : std::string("set=1\nlisten_port=5\n\n")) {
    cl.Send(std::string(1, ch));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(cl.Answer(), ErrnoLine(0));
  // Two requests in one write get two answers in order.
  cl.Send("set=1\nfwmark=1\n\nget=1\n\n");
  EXPECT_EQ(cl.Answer(), ErrnoLine(0));
  EXPECT_EQ(cl.Answer(), get_text_ + ErrnoLine(0));
  qv::MutexLock lock(mu_);
  ASSERT_EQ(sets_.size(), 2u);
  EXPECT_EQ(sets_[0], "listen_port=5\n");
  EXPECT_EQ(sets_[1], "fwmark=1\n");
}

// One client that never ends its request, one that trickles and one that never reads its
// answers: none of them delays another client's get.
TEST_F(UapiServerTest, StuckClientsDoNotBlockOthers) {
  get_text_ = std::string(1 << 20, 'k') + "=1\n";  // fills the socket buffer of a non-reader
  ASSERT_NO_FATAL_FAILURE(Start());
  Client unfinished(path_), trickler(path_), nonreader(path_);
  unfinished.Send("set=1\nlisten_port=1\n");
  trickler.Send("ge");
  nonreader.Send("get=1\n\nget=1\n\n");
  for (int i = 0; i < 3; ++i) {
    Client other(path_);
    other.Send("get=1\n\n");
    EXPECT_EQ(other.Answer(), get_text_ + ErrnoLine(0));
    other.Send("set=1\nlisten_port=2\n\n");
    EXPECT_EQ(other.Answer(), ErrnoLine(0));
    trickler.Send(std::string(1, "t=1"[i]));
  }
  EXPECT_TRUE(unfinished.Quiet());
  qv::MutexLock lock(mu_);
  EXPECT_EQ(sets_.size(), 3u) << "the unfinished set was applied";
}

// The deadline covers the whole request: a client sending a byte now and then is dropped once
// it passes, though no single read waited that long.
TEST_F(UapiServerTest, OneDeadlineForTheWholeRequest) {
  options_.request_timeout = 5s;
  ASSERT_NO_FATAL_FAILURE(Start());
  Client trickler(path_);
  ASSERT_TRUE(clock_.WaitForTimers(1, 5000ms)) << "the request deadline was never set";
  for (char ch : std::string("set=1\nlisten")) {
    trickler.Send(std::string(1, ch));
    clock_.Advance(400ms);  // 12 bytes: 4.8 s in all, each read far within the deadline
  }
  EXPECT_TRUE(trickler.Quiet()) << "dropped before its deadline";
  trickler.Send("_");
  clock_.Advance(250ms);
  EXPECT_EQ(trickler.Answer(), ErrnoLine(ETIMEDOUT));
  EXPECT_TRUE(trickler.ClosedByServer());
  // An idle connection between requests has the same deadline.
  Client idle(path_);
  idle.Send("get=1\n\n");
  EXPECT_EQ(idle.Answer(), get_text_ + ErrnoLine(0));
  std::string dropped;
  for (int i = 0; i < 30 && dropped.empty(); ++i) {
    clock_.Advance(1s);
    dropped = idle.Answer(50ms);
  }
  EXPECT_EQ(dropped, ErrnoLine(ETIMEDOUT));
  EXPECT_TRUE(idle.ClosedByServer());
  qv::MutexLock lock(mu_);
  EXPECT_TRUE(sets_.empty());
}

// A client that does not read its answer is dropped at the write deadline, which frees its
// place: with every place taken, the next client waits for it.
TEST_F(UapiServerTest, WriteDeadlineAndConnectionLimit) {
  options_.max_connections = 1;
  get_text_.assign(4 << 20, 'k').append("=1\n");  // far more than a socket buffer holds
  ASSERT_NO_FATAL_FAILURE(Start());
  Client nonreader(path_);
  nonreader.Send("get=1\n\n");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && gets_ == 0; ++i) std::this_thread::sleep_for(1ms);
    return gets_ == 1;
  }());
  // The request's deadline and the answer's, so the advance below finds the write waiting.
  ASSERT_TRUE(clock_.WaitForTimers(2, 5000ms));
  Client next(path_);
  next.Send("set=1\n\n");
  EXPECT_TRUE(next.Quiet()) << "served past the limit";
  clock_.Advance(options_.write_timeout);
  EXPECT_EQ(next.Answer(), ErrnoLine(0));
  EXPECT_TRUE(nonreader.ClosedByServer());
}

TEST_F(UapiServerTest, CloseDoesNotWaitForStuckClients) {
  get_text_.assign(4 << 20, 'k').append("=1\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  Client unfinished(path_), nonreader(path_);
  unfinished.Send("set=1\nlisten_port=1\n");
  nonreader.Send("get=1\n\n");
  while (gets_ == 0) std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(unfinished.ClosedByServer());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "the socket file stayed";
}

TEST(UapiErrnoTest, FromTheCauseChain) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {Wrap(Wrap(Error::FromErrno(EADDRINUSE, "bind"), "listen udp4"), "set listen_port"),
       EADDRINUSE},
      {Wrap(Error::FromErrno(EPERM, "setsockopt SO_MARK"), "set fwmark"), EPERM},
      {Error::New("wireguard: set: listen_port: not a port number"), EINVAL},
      {Error::Closed(), ENODEV},
  };
  for (const auto& c : cases) EXPECT_EQ(UapiErrno(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace qv::wireguard
