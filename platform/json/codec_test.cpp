/*
 * Checks the declarative JSON codec through two record types and a set of awkward keys. It covers
 * the exact text written for full and empty records and round trips in compact and indented form.
 * It also covers the reading rules for null, unknown, duplicate and case-folded keys, repair of
 * invalid UTF-8, strict base64, and error texts that name the field path. The last tests cover
 * malformed and over-deep input, and the large-block resource that maps and frees whole huge
 * pages.
 */
#include "platform/json/codec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <string>

namespace qv::json {
namespace {

// Nested record whose port is kOmitEmpty, so a zero port leaves the key out; defaulted == lets
// records be compared whole.
struct Inner {
  std::string Name;
  uint16_t Port = 0;
  bool operator==(const Inner&) const = default;
};

// One member per built-in codec and per flag combination, so a single record exercises every
// writing and reading path.
struct Record {
  std::string Text;
  std::string Opt;
  bool Flag = false;
  bool OptFlag = false;
  uint64_t Big = 0;
  int64_t Signed = 0;
  int64_t OptSigned = 0;
  Bytes Data;
  Bytes OptData;
  OffsetTime When;
  std::vector<std::string> List;
  std::vector<std::string> OptList;
  std::vector<std::string> ArrayList;
  Inner Child;
  std::vector<Inner> Children;
  std::map<std::string, uint32_t> Counts;
  std::optional<bool> Maybe;
  bool operator==(const Record&) const = default;
};

// Keys that cannot be written as they stand (escapes, length), first and later in the object.
struct OddKeys {
  std::string A, B, C;
};

}  // namespace

// The specialisation lives in qv::json, beside the primary Codec template. A is first and
// omittable, so when it is empty "plain" becomes the first member and its laid-out key is appended
// without its leading comma.
template <>
struct Codec<OddKeys> : ObjectCodec<OddKeys> {
  // "a<b" needs escaping and the long key is 68 bytes (68 + 4 > 64), so KeyText stays empty for
  // both and AppendKey writes them; only "plain" uses the laid-out text.
  static constexpr auto Fields() {
    return std::tuple{
        Field("a<b", &OddKeys::A, kOmitEmpty),
        Field("plain", &OddKeys::B),
        Field("a-key-much-longer-than-any-record-uses-so-it-is-never-laid-out-ahead", &OddKeys::C),
    };
  }
};

template <>
struct Codec<Inner> : ObjectCodec<Inner> {
  static constexpr auto Fields() {
    // Port 0 is omitted, so {"d", 0} writes as {"name":"d"}.
    return std::tuple{Field("name", &Inner::Name), Field("port", &Inner::Port, kOmitEmpty)};
  }
};

template <>
struct Codec<Record> : ObjectCodec<Record> {
  // "when" and "child" carry kOmitEmpty, but their codecs' IsEmpty always returns false, so they
  // are still written for an empty record.
  static constexpr auto Fields() {
    return std::tuple{
        Field("text", &Record::Text),
        Field("opt", &Record::Opt, kOmitEmpty),
        Field("flag", &Record::Flag),
        Field("optFlag", &Record::OptFlag, kOmitEmpty),
        Field("big", &Record::Big),
        Field("signed", &Record::Signed),
        Field("optSigned", &Record::OptSigned, kOmitEmpty),
        Field("data", &Record::Data),
        Field("optData", &Record::OptData, kOmitEmpty),
        Field("when", &Record::When, kOmitEmpty),  // times are never left out
        Field("list", &Record::List),
        Field("optList", &Record::OptList, kOmitEmpty),
        Field("arrayList", &Record::ArrayList, kEmptyNotNull),
        Field("child", &Record::Child, kOmitEmpty),  // objects are never left out
        Field("children", &Record::Children, kOmitEmpty),
        Field("counts", &Record::Counts, kOmitEmpty),
        Field("maybe", &Record::Maybe, kOmitEmpty),
    };
  }
};

namespace {

// Every field is non-empty and at its extremes. Counts is inserted b before a to show writing in
// key order. Maybe holds false, which is still written because an optional is empty only when
// absent.
Record Full() {
  Record r;
  r.Text = "a<b>";
  r.Opt = "o";
  r.Flag = true;
  r.OptFlag = true;
  r.Big = UINT64_MAX;
  r.Signed = INT64_MIN;
  r.OptSigned = -1;
  r.Data = {0xfb, 0xff};
  r.OptData = {0x00};
  r.When = *ParseRFC3339("2024-02-29T23:59:58.1234+05:30");
  r.List = {"x", "y"};
  r.OptList = {"z"};
  r.ArrayList = {"w"};
  r.Child = {"c", 443};
  r.Children = {{"d", 0}, {"e", 65535}};
  r.Counts = {{"b", 2}, {"a", 1}};
  r.Maybe = false;
  return r;
}

constexpr std::string_view kFullText =
    R"({"text":"a\u003cb\u003e","opt":"o","flag":true,"optFlag":true,)"
    R"("big":18446744073709551615,"signed":-9223372036854775808,"optSigned":-1,)"
    R"("data":"+/8=","optData":"AA==","when":"2024-02-29T23:59:58.1234+05:30",)"
    R"("list":["x","y"],"optList":["z"],"arrayList":["w"],"child":{"name":"c","port":443},)"
    R"("children":[{"name":"d"},{"name":"e","port":65535}],"counts":{"a":1,"b":2},)"
    R"("maybe":false})";

// The eight omittable fields that are empty vanish. Data and list are written as null, while
// arrayList is [] because of kEmptyNotNull. The default time and child are written anyway.
constexpr std::string_view kEmptyText =
    R"({"text":"","flag":false,"big":0,"signed":0,"data":null,)"
    R"("when":"0001-01-01T00:00:00Z","list":null,"arrayList":[],"child":{"name":""}})";

TEST(Codec, WritesFieldsInOrderWithOmitEmpty) {
  EXPECT_EQ(Marshal(Full()), kFullText);
  EXPECT_EQ(Marshal(Record{}), kEmptyText);
}

TEST(Codec, KeysNeedingEscapesOrRoomAreWrittenInFull) {
  EXPECT_EQ(Marshal(OddKeys{.A = "1", .B = "2", .C = "3"}),
            R"({"a\u003cb":"1","plain":"2",)"
            R"("a-key-much-longer-than-any-record-uses-so-it-is-never-laid-out-ahead":"3"})");
  // A is empty and omitted here, which checks the comma skip on a laid-out key written first.
  EXPECT_EQ(Marshal(OddKeys{}),
            R"({"plain":"",)"
            R"("a-key-much-longer-than-any-record-uses-so-it-is-never-laid-out-ahead":""})");
}

TEST(Codec, ReadsBackWhatItWrote) {
  // Record{} reads back equal only because null reads as an empty value and the zero time text
  // reads back to the default time.
  for (const Record& r : {Full(), Record{}}) {
    const std::string text = Marshal(r);
    auto back = Unmarshal<Record>(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(Marshal(*back), text);
    // The laid-out form reads back to the same record.
    auto indented = Unmarshal<Record>(MarshalIndent(r, "", "  "));
    ASSERT_TRUE(indented.ok()) << indented.error().message();
    EXPECT_EQ(*indented, r);
  }
  // The time keeps its offset, not just its instant.
  auto back = Unmarshal<Record>(kFullText);
  ASSERT_TRUE(back.ok());
  // +05:30 is 5*3600 + 30*60 = 19800 seconds, and .1234 s is 123400000 ns.
  EXPECT_EQ(back->When.offset_seconds, 5 * 3600 + 30 * 60);
  EXPECT_EQ(back->When.nanos, 123400000);
}

TEST(Codec, NullUnknownDuplicateAndCaseFoldedKeys) {
  // Each null resets its field to empty. The unknown key's nested value is skipped without being
  // checked against any field.
  auto r = Unmarshal<Record>(
      R"({"text":null,"flag":null,"big":null,"data":null,"when":null,"list":null,)"
      R"("child":null,"children":null,"counts":null,"maybe":null,)"
      R"("unknown":{"deep":[1,2,{"x":null}]},"other":"\u0041"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Record{});

  // Of the two exact "text" keys the last wins, and "TEXT" is ignored because an exact match
  // exists. "BIG" and "NAME" have only folded matches, so those are used.
  r = Unmarshal<Record>(
      R"({"text":"first","text":"last","TEXT":"folded","BIG":7,"Child":{"NAME":"n"}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "last");  // an exact key wins over a folded one
  EXPECT_EQ(r->Big, 7u);
  EXPECT_EQ(r->Child.Name, "n");

  // A top-level null takes ObjectCodec::Read's null branch and yields S{}.
  r = Unmarshal<Record>("null");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Record{});
}

TEST(Codec, StringsAreMadeValidUTF8OnRead) {
  auto r = Unmarshal<Record>("{\"text\":\"a\xff\\u00e9\\ud83d\\ude00\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "a\xef\xbf\xbd\xc3\xa9\xf0\x9f\x98\x80");
  // So writing, reading and writing again gives the same bytes.
  const std::string once = Marshal(*r);
  auto again = Unmarshal<Record>(once);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Marshal(*again), once);
}

TEST(Codec, BytesAcceptLineBreaksButNothingElseLoose) {
  // The CR LF is skipped, so "AAECAw==" decodes to 0, 1, 2, 3.
  auto r = Unmarshal<Record>(R"({"data":"AAEC\r\nAw=="})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Data, (Bytes{0, 1, 2, 3}));
  // Other stray characters are decoder errors reported under the field.
  auto bad = Unmarshal<Record>(R"({"data":"AA=="  ,"optData":"A A="})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind(R"(json: field "optData": illegal base64 data)", 0), 0u)
      << bad.error().message();
}

struct BadCase {
  std::string_view text;
  std::string_view want;  // the whole error text
};

TEST(Codec, RejectsWrongTypesAndRangesNamingTheField) {
  // Exponent forms and values past 2^64 are "not a" type, while fitting integers beyond the type's
  // bounds are "out of range". The last two cases fail at the root, so their texts carry no field
  // path.
  const BadCase cases[] = {
      {R"({"text":5})", R"(json: field "text": want string, got number)"},
      {R"({"flag":"true"})", R"(json: field "flag": want boolean, got string)"},
      {R"({"big":"5"})", R"(json: field "big": want number, got string)"},
      {R"({"big":-1})", R"(json: field "big": number -1 out of range for uint64)"},
      {R"({"big":1.5})", R"(json: field "big": number 1.5 is not a uint64)"},
      {R"({"big":1e3})", R"(json: field "big": number 1000 is not a uint64)"},
      {R"({"big":18446744073709551616})",
       R"(json: field "big": number 18446744073709551616 is not a uint64)"},
      {R"({"signed":9223372036854775808})",
       R"(json: field "signed": number 9223372036854775808 out of range for int64)"},
      {R"({"child":{"port":65536}})",
       R"(json: field "child.port": number 65536 out of range for uint16)"},
      {R"({"children":[{},{"port":-2}]})",
       R"(json: field "children[1].port": number -2 out of range for uint16)"},
      {R"({"list":["a",1]})", R"(json: field "list[1]": want string, got number)"},
      {R"({"list":"a"})", R"(json: field "list": want array, got string)"},
      {R"({"child":[]})", R"(json: field "child": want object, got array)"},
      {R"({"counts":{"k":true}})", R"(json: field "counts.k": want number, got boolean)"},
      {R"({"data":"AAE"})", R"(json: field "data": illegal base64 data at input byte 0)"},
      {R"({"data":[1]})", R"(json: field "data": want base64 string, got array)"},
      {R"({"when":"yesterday"})",
       R"(json: field "when": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"when":0})", R"(json: field "when": want time string, got number)"},
      {R"([])", R"(json: want object, got array)"},
      {R"("x")", R"(json: want object, got string)"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Record>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// The parse arena hands its blocks back with a size short of the one it asked for (its own
// header left out); the resource must free what it gave, every page of a mapping included. A
// large block is whole huge pages from a huge-page boundary on, so that huge pages can back all
// of it.
TEST(LargeBlockResource, MapsWholeHugePagesAndFreesThemWhateverSizeComesBack) {
  boost::json::memory_resource* r = LargeBlockResource();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kHuge = size_t{2} << 20;
  // 2048 lies below the 2 MiB threshold and comes from the heap; 4 MiB is mapped. Each is
  // allocated as size + 32 but freed as size, mimicking the arena.
  for (const size_t size : {size_t{2048}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    void* p = r->allocate(size + 32, 16);
    std::memset(p, 0x5a, size + 32);
    // The last page of the whole huge pages that hold the block.
    auto* last = static_cast<char*>(p) + (size + 32 + kHuge - 1) / kHuge * kHuge - page;
    if (size >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u);
      EXPECT_EQ(::msync(last, page, MS_ASYNC), 0);
    }
    r->deallocate(p, size, 16);
    if (size >= kHuge) {
      errno = 0;
      // msync fails with ENOMEM on an unmapped range, so this proves the whole rounded mapping was
      // released, not just size bytes.
      EXPECT_EQ(::msync(last, page, MS_ASYNC), -1);
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

TEST(Codec, MalformedTextIsAnErrorNeverACrash) {
  // 100000 nested arrays must be refused by the depth limit rather than exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outer object counts as one level, so kMaxDepth - 1 arrays reach exactly kMaxDepth and
  // pass, while too_deep goes one level over.
  const std::string deep_ok =
      "{\"unknown\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  const std::string too_deep =
      "{\"unknown\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  const std::string_view cases[] = {
      "",
      "{",
      R"({"text":)",
      R"({"text":"abc)",
      R"({"text":"a"} x)",
      "{'a':1}",
      "{a:1}",
      R"({"text":"a",})",
      R"({"big":01})",
      R"({"big":-})",
      "[1,]",
      "nul",
      R"({"text":"\x"})",
      R"({"text":"\ud800"})",
      "\xef\xbb\xbf{}",
      R"({"big":1e999})",
      deep,
      too_deep,
  };
  for (const auto& text : cases) {
    auto r = Unmarshal<Record>(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    // Every failure, from parsing or from the depth limit, carries the "json: " prefix.
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
  EXPECT_TRUE(Unmarshal<Record>(deep_ok).ok());
  // Text that ends early fails in Parse, and its error names the byte offset.
  EXPECT_NE(Parse("{\"a\":").error().message().find("at offset"), std::string::npos);
}

}  // namespace
}  // namespace qv::json
