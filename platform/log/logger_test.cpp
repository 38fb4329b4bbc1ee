/*
 * Tests the logger through its public calls: each attribute kind's formatting, the layout and
 * count of whole lines, millisecond truncation in fixed zones, level filtering shared between a
 * parent and its With children, prefix order, the stream constructor, and whole lines under
 * concurrent writers. Most tests build a Fixture, log, and compare the lines its CaptureSink kept.
 * The clock is fake and the zone fixed, so timestamps are exact. The concurrency test writes
 * through an FdSink into a pipe instead and checks every line it reads back.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/bytes.h"

namespace qv::log {
namespace {

// 2026-12-15T06:30:00.123456789Z
const Time kStart = Time(std::chrono::nanoseconds(1797316200123456789));

// Members initialise in declaration order, so clock and sink exist before logger receives them.
// Moving logger above them would hand it their addresses before they are constructed.
struct Fixture {
  FakeClock clock{kStart};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  Logger logger;
  explicit Fixture(int32_t offset = 0, Level level = Level::kInfo)
      : logger(sink, Options{level, &clock, FixedZone(offset)}) {}
};

// Addr and Peer reach Value through their String members. Peer's text holds a space and is
// expected quoted; Addr's is not.
struct Addr {
  std::string String() const { return "127.0.0.1:53"; }
};
struct Peer {
  std::string String() const { return "peer one"; }
};

TEST(Logger, FormatsAttributeValues) {
  // Value keeps only a view of a named std::string, so owned is declared before cases and outlives
  // every Attr that refers to it.
  const std::string owned = "owned text";
  // The expectations record the quoting rule: text with a space, '=', '"', a newline, an invalid
  // byte or a no-break space is quoted, while a backslash or an accented letter alone is not.
  const struct {
    Attr attr;
    const char* want;
  } cases[] = {
      {{"s", "plain"}, "s=plain"},
      {{"s", owned}, "s=\"owned text\""},
      {{"s", std::string("a=b")}, "s=\"a=b\""},
      {{"s", std::string_view("")}, "s=\"\""},
      {{"s", "line1\nline2"}, "s=\"line1\\nline2\""},
      {{"s", "say \"hi\""}, "s=\"say \\\"hi\\\"\""},
      {{"s", "back\\slash"}, "s=back\\slash"},
      {{"s", "caf\xc3\xa9"}, "s=caf\xc3\xa9"},
      {{"s", "\xe6\x97\xa5 \xe6\x9c\xac"}, "s=\"\xe6\x97\xa5 \xe6\x9c\xac\""},
      {{"s", "bad\xff"}, "s=\"bad\\xff\""},
      {{"s", "nb\xc2\xa0sp"}, "s=\"nb\\u00a0sp\""},
      {{"s", static_cast<const char*>(nullptr)}, "s=<nil>"},
      {{"needs space", 1}, "\"needs space\"=1"},
      {{"", 1}, "\"\"=1"},
      {{"b", true}, "b=true"},
      {{"b", false}, "b=false"},
      {{"n", -42}, "n=-42"},
      {{"n", static_cast<uint8_t>(200)}, "n=200"},
      {{"n", std::numeric_limits<uint64_t>::max()}, "n=18446744073709551615"},
      {{"n", std::numeric_limits<int64_t>::min()}, "n=-9223372036854775808"},
      {{"f", 1.5}, "f=1.5"},
      {{"f", 0.1}, "f=0.1"},
      {{"f", 100000.0}, "f=100000"},
      {{"f", 1e6}, "f=1e+06"},
      {{"f", 123456789.0}, "f=1.23456789e+08"},
      {{"f", 0.0001}, "f=0.0001"},
      {{"f", 0.00001}, "f=1e-05"},
      {{"f", 1e21}, "f=1e+21"},
      {{"f", 1.7976931348623157e308}, "f=1.7976931348623157e+308"},
      {{"f", 5e-324}, "f=5e-324"},
      {{"f", -0.0}, "f=-0"},
      {{"f", 0.1f}, "f=0.10000000149011612"},
      {{"f", std::nan("")}, "f=NaN"},
      {{"f", -std::numeric_limits<double>::infinity()}, "f=-Inf"},
      {{"d", 1500ms}, "d=1.5s"},
      {{"d", 1h + 2min}, "d=1h2m0s"},
      {{"d", 1500ns}, "d=1.5\xc2\xb5s"},
      {{"d", Duration(0)}, "d=0s"},
      {Err(qv::Error::New("dial tcp: connection refused")), "err=\"dial tcp: connection refused\""},
      {Err(Wrap(qv::Error::New("EOF"), "relay")), "err=\"relay: EOF\""},
      {Err(qv::Error::New("timeout")), "err=timeout"},
      {Err(qv::Error()), "err=<nil>"},
      {{"addr", Addr{}}, "addr=127.0.0.1:53"},
      {{"peer", Peer{}}, "peer=\"peer one\""},
      {{"at", *ParseRFC3339("2026-01-02T03:04:05.678999+05:30")},
       "at=2026-01-02T03:04:05.678+05:30"},
      {{"at", Time(std::chrono::seconds(0))}, "at=1970-01-01T00:00:00.000Z"},
  };
  // A fresh Fixture per case means exactly one line, and kStart's .123456789 shows as .123 in UTC.
  for (const auto& c : cases) {
    Fixture f;
    f.logger.Info("m", {c.attr});
    const auto lines = f.sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("time=2026-12-15T06:30:00.123Z level=INFO msg=m ") + c.want);
  }
}

TEST(Logger, WritesWholeLinesWithTimeLevelAndMessage) {
  Fixture f(3600);
  f.logger.Info("quorvalend starting", {{"addr", "127.0.0.1:53"}, {"peers", 3}});
  f.logger.Warn("", {});
  f.logger.Error("apply failed", {Err(qv::Error::New("route: exit status 1"))});
  f.clock.Advance(877ms);  // .123456789 + .877 = 1.000456789: the second ticks over
  f.logger.Log(Level::kInfo, "vec", std::vector<Attr>{{"k", "v"}});
  EXPECT_EQ(f.sink->Lines(),
            (std::vector<std::string>{
                "time=2026-12-15T07:30:00.123+01:00 level=INFO msg=\"quorvalend starting\" "
                "addr=127.0.0.1:53 peers=3",
                "time=2026-12-15T07:30:00.123+01:00 level=WARN msg=\"\"",
                "time=2026-12-15T07:30:00.123+01:00 level=ERROR msg=\"apply failed\" "
                "err=\"route: exit status 1\"",
                "time=2026-12-15T07:30:01.000+01:00 level=INFO msg=vec k=v",
            }));
  // Four calls give four Write calls: each line reaches the sink in one write.
  EXPECT_EQ(f.sink->writes(), 4u);
}

TEST(Logger, TimeIsTruncatedToMillisecondsInTheGivenZone) {
  // At -7h the date goes back a day (06:30 minus 7h is 23:30 on the 14th); +5:30 gives 12:00, and
  // +14h gives 20:30.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "2026-12-15T06:30:00.123Z"},
      {-7 * 3600, "2026-12-14T23:30:00.123-07:00"},
      {5 * 3600 + 1800, "2026-12-15T12:00:00.123+05:30"},
      {14 * 3600, "2026-12-15T20:30:00.123+14:00"},
  };
  for (const auto& [offset, want] : cases) {
    Fixture f(offset);
    f.logger.Info("t");
    ASSERT_EQ(f.sink->Lines().size(), 1u);
    EXPECT_EQ(f.sink->Lines()[0], std::string("time=") + want + " level=INFO msg=t");
  }
  // .999999999 stays .999: milliseconds are cut, never rounded up into the next second.
  OffsetTime t = *ParseRFC3339("2026-03-01T00:00:00.999999999Z");
  EXPECT_EQ(FormatTimeMillis(t), "2026-03-01T00:00:00.999Z");
  t.nanos = 7000000;
  EXPECT_EQ(FormatTimeMillis(t), "2026-03-01T00:00:00.007Z");
}

TEST(Logger, LevelFiltering) {
  // With the minimum at WARN, only w and ce of the five calls before SetLevel are written.
  Fixture f(0, Level::kWarn);
  EXPECT_FALSE(f.logger.Enabled(Level::kDebug));
  EXPECT_FALSE(f.logger.Enabled(Level::kInfo));
  EXPECT_TRUE(f.logger.Enabled(Level::kWarn));
  EXPECT_TRUE(f.logger.Enabled(Level::kError));
  auto child = f.logger.With({{"component", "dns"}});
  f.logger.Debug("d");
  f.logger.Info("i");
  child->Info("ci");
  f.logger.Warn("w");
  child->Error("ce");
  f.logger.SetLevel(Level::kDebug);  // shared with the child
  EXPECT_EQ(child->level(), Level::kDebug);
  child->Debug("cd");
  std::vector<std::string> msgs;
  // Cutting at " level=" drops the timestamp, so the comparison covers level, message and
  // attributes only.
  for (const auto& l : f.sink->Lines()) msgs.push_back(l.substr(l.find(" level=") + 1));
  EXPECT_EQ(msgs, (std::vector<std::string>{"level=WARN msg=w", "level=ERROR msg=ce component=dns",
                                            "level=DEBUG msg=cd component=dns"}));

  Fixture def;  // the default minimum is INFO
  EXPECT_FALSE(def.logger.Enabled(Level::kDebug));
  EXPECT_TRUE(def.logger.Enabled(Level::kInfo));

  auto discard = Logger::Discard();
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    EXPECT_FALSE(discard->Enabled(l));
  }
  discard->Error("nothing", {{"k", 1}});
  // A child of Discard shares its Core and stays disabled.
  EXPECT_FALSE(discard->With({{"a", 1}})->Enabled(Level::kError));

  EXPECT_EQ(*ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("verbose").error().message(), "log: unknown level \"verbose\"");
}

TEST(Logger, WithPrependsAttributesAndLeavesTheParentAlone) {
  Fixture f;
  std::string temp = "dns server";
  auto child = f.logger.With({{"component", temp}, {"port", 53}});
  temp = "overwritten";  // With formats at once; later changes do not show
  // The grandchild's prefix starts with the child's, so its line shows component and port, then
  // upstream, then the call's qname.
  auto grandchild = child->With({{"upstream", "1.1.1.1:53"}});
  grandchild->Info("forward", {{"qname", "a.example."}});
  child->Info("ready");
  f.logger.Info("root");
  EXPECT_EQ(f.sink->Lines(),
            (std::vector<std::string>{
                "time=2026-12-15T06:30:00.123Z level=INFO msg=forward component=\"dns server\" "
                "port=53 upstream=1.1.1.1:53 qname=a.example.",
                "time=2026-12-15T06:30:00.123Z level=INFO msg=ready component=\"dns server\" "
                "port=53",
                "time=2026-12-15T06:30:00.123Z level=INFO msg=root",
            }));
}

TEST(Logger, StreamConstructorWritesToTheStream) {
  std::ostringstream out;
  Logger logger(out, Level::kDebug);
  logger.Debug("hello", {{"k", "v w"}});
  const std::string s = out.str();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  EXPECT_EQ(s.rfind("time=", 0), 0u);
  // This logger uses the real clock and local zone, so only the timestamp's form is checked.
  // substr(5, ...) takes the text between "time=" and the first space.
  auto t = ParseRFC3339(s.substr(5, s.find(' ') - 5));
  EXPECT_TRUE(t.ok()) << s;
  EXPECT_NE(s.find(" level=DEBUG msg=hello k=\"v w\"\n"), std::string::npos) << s;
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  // Lines longer than the pipe's atomic-write size, so only the logger's lock keeps them whole.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::string data;
  // The reader drains the pipe while the writers run, so writes never stall on a full pipe. It
  // stops when read returns 0 after the write end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  });
  {
    FakeClock clock(kStart);
    auto logger = std::make_shared<Logger>(std::make_shared<FdSink>(fds[1]),
                                           Options{Level::kInfo, &clock, FixedZone(0)});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([logger, t] {
        // Each thread builds its own child. All children share the parent's lock, and that lock is
        // what keeps lines whole.
        auto mine = logger->With({{"writer", t}});
        // Each line carries 10000 bytes of padding, far above what a pipe writes atomically.
        const std::string pad(10000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) mine->Info("tick", {{"i", i}, {"pad", pad}});
      });
    }
    for (auto& w : writers) w.join();
  }
  // The write end is closed only after every writer has joined and the logger is gone, so the
  // reader sees end of file only once all lines are written.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // Per-writer order must hold: writer t's lines carry i = 0, 1, 2 and so on, with no gap.
  std::map<int, int> next;  // writer -> next expected i
  size_t count = 0;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line); ++count) {
    const std::string head = "time=2026-12-15T06:30:00.123Z level=INFO msg=tick writer=";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 120);
    // One digit is enough for the writer index while kThreads is at most 10.
    const int t = line[head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::string want = head + std::to_string(t) + " i=" + std::to_string(next[t]) +
                             " pad=" + std::string(10000, static_cast<char>('a' + t));
    ASSERT_EQ(line, want) << "writer " << t;
    ++next[t];
  }
  // 8 × 200 = 1600 lines, none lost, split or merged.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace qv::log
