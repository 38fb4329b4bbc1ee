// A fake upstream resolver for the tests of this package.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/dns/message.h"
#include "internal/dns/test_messages.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/net/udp.h"

namespace qv::dns::testing {

// How long a test waits in real time for something that should happen at once.
inline constexpr Duration kPrompt = std::chrono::seconds(10);

// An upstream resolver on 127.0.0.2 that behaves as told and counts the queries it gets.
class FakeUpstream {
 public:
  enum class Mode {
    kAnswer,           // the right reply
    kSilent,           // nothing
    kWrongIdFirst,     // a reply with another ID, then the right one
    kWrongIdOnly,      // only a reply with another ID
    kOtherNameOnly,    // only a reply to another question
    kOtherTypeOnly,    // only a reply for another type
    kNotResponseOnly,  // only the query echoed back (QR clear)
    kGarbageOnly,      // only bytes that do not parse
    kLarge,            // a 3,000-byte reply
  };

  explicit FakeUpstream(Mode mode) : mode_(mode), stop_(WithCancel(Background())) {
    auto c = net::ListenUDP("127.0.0.2:0");
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return;
    conn_ = std::move(*c);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeUpstream() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::string addr() const { return conn_ ? conn_->LocalAddr().String() : "127.0.0.2:1"; }
  size_t queries() const { return queries_.load(); }
  Bytes last_query() {
    qv::MutexLock lock(mu_);
    return last_;
  }
  // The reply this upstream sends as its answer to query.
  static Bytes Reply(ByteView query, bool large = false) {
    auto m = ParseMessage(query);
    if (!m.ok()) return {};
    Bytes r = BuildZoneReply(*m, true, kRcodeNoError, net::IPAddr::MustParse("198.51.100.7"));
    r[2] &= static_cast<uint8_t>(~(kFlagAA >> 8));
    if (large) {
      // One more record of type NULL whose data fills the reply to 3,000 bytes.
      r[7] = 2;
      Bytes rec = {0xC0, 12, 0, 10, 0, 1, 0, 0, 0, 60};
      const size_t data = 3000 - r.size() - rec.size() - 2;
      Put16(rec, static_cast<uint16_t>(data));
      rec.resize(rec.size() + data, 0x5A);
      r.insert(r.end(), rec.begin(), rec.end());
    }
    return r;
  }
  bool WaitQueries(size_t n) {
    auto until = std::chrono::steady_clock::now() + kPrompt;
    while (queries() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  void Run() {
    Bytes buf(kMaxMessage);
    for (;;) {
      auto got = conn_->ReadFrom(stop_.ctx, buf);
      if (!got.ok()) return;
      Bytes q(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
      {
        qv::MutexLock lock(mu_);
        last_ = q;
      }
      ++queries_;
      auto send = [&](const Bytes& b) { (void)conn_->WriteTo(stop_.ctx, b, got->from); };
      Bytes right = Reply(q, mode_ == Mode::kLarge);
      Bytes wrong = right;
      switch (mode_) {
        case Mode::kSilent:
          break;
        case Mode::kAnswer:
        case Mode::kLarge:
          send(right);
          break;
        case Mode::kWrongIdFirst:
        case Mode::kWrongIdOnly:
          wrong[1] ^= 0x01;
          send(wrong);
          if (mode_ == Mode::kWrongIdFirst) send(right);
          break;
        case Mode::kOtherNameOnly:
          wrong[13] ^= 0x01;  // a letter of the first label
          send(wrong);
          break;
        case Mode::kOtherTypeOnly:
          wrong[12 + (ParseMessage(q)->question.wire_name.size()) + 1] ^= 0x02;
          send(wrong);
          break;
        case Mode::kNotResponseOnly:
          send(q);
          break;
        case Mode::kGarbageOnly:
          send(Bytes{right[0], right[1], 0x80, 0, 0, 1});
          break;
      }
    }
  }

  const Mode mode_;
  CancelContext stop_;
  std::unique_ptr<net::UDPConn> conn_;
  std::thread thread_;
  std::atomic<size_t> queries_{0};
  qv::Mutex mu_;
  Bytes last_;
};

}  // namespace qv::dns::testing
