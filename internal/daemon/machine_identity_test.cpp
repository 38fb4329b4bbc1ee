/*
 * Checks how the daemon finds a machine identity. platformMachineID runs ioreg with a fixed
 * argument list and picks the IOPlatformUUID value from its standard output. loadMachineIdentity
 * then derives a 43-character URL-safe base64 identity from that value and the node's public key.
 * When the hardware value is empty, an installation identity kept in machine.binding under the
 * state directory is used instead; it is created once and then reused. A blank, unreadable or
 * oversized binding file is refused and left as it is, and a missing tool or property stops the
 * load with an error.
 */
#include "internal/daemon/machine_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/types/test_key.h"
#include "platform/macos/testing/tool_folder.h"
#include "platform/proc/runner.h"
#include "test/support/temp_dir.h"

namespace qv::daemon {
namespace {

using macos::testing::ToolFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ReadFile;
using testsupport::TempDir;

// The exact argv the identity code must run. Tests compare recorded calls and scripted rules
// against it, so any change to the command has to be made here too.
const std::vector<std::string> kIoreg = {"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
// An upper-case UUID in the usual 8-4-4-4-12 form, fed to ioreg as the reported hardware value.
constexpr std::string_view kUUID = "6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4";

// The bytes 01 02 ... 20.
types::Key TestPublicKey() {
  return types::testing::KeyFromHex(
      "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
}

// Computed outside this code base:
//   python3 -c "import hashlib,base64; print(base64.urlsafe_b64encode(hashlib.sha256(
//     b'quorvalen-machine-identity-v1\x00' + b'6A8C1D2E-3F40-4B5C-9D6E-7F8091A2B3C4' + b'\x00'
//     + bytes(range(1, 33))).digest()).rstrip(b'=').decode())"
constexpr std::string_view kIdentityOfUUID = "Y8yfC1qWU_pd3JWdhcAdsfic9L92BHFZTs_dM_Bk76o";

// True when every character is in the URL-safe base64 alphabet (letters, digits, '-', '_').
// Padding '=' fails and an empty string passes, so callers check the length separately.
bool IsURLBase64(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// A Mac reached through the stand-in tools: ioreg answers from the UUID set here, or from a rule.
struct Mac {
  ToolFolder folder;
  proc::RealRunner real;
  // Members are initialised in declaration order, so folder and real must stay above tools, which
  // is built from folder.root() and a reference to real.
  proc::ToolRunner tools{folder.root(), real};
};

// Pins the derived identity to a value computed independently, so any change to how the identity
// is derived shows up here.
TEST(MachineIdentity, HardwareUUIDGivesTheIdentityComputedElsewhere) {
  Mac mac;
  TempDir state;
  mac.folder.SetPlatformUUID(std::string(kUUID));
  auto id = platformMachineID(Background(), mac.tools);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, kUUID);
  // Exactly one process ran, and it had exactly the fixed ioreg argv.
  EXPECT_EQ(mac.folder.argvs(), std::vector<std::vector<std::string>>{kIoreg});

  auto identity = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(*identity, kIdentityOfUUID);
  EXPECT_FALSE(std::filesystem::exists(state.File("machine.binding")))
      << "a Mac with a hardware UUID keeps no installation identity";

  // White space around the value changes nothing; another node key changes everything.
  mac.folder.SetPlatformUUID(StrCat(" \t", kUUID, "\u00a0 "));
  auto spaced = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_TRUE(spaced.ok()) << spaced.error().message();
  EXPECT_EQ(*spaced, kIdentityOfUUID);
  // deriveMachineIdentity trims its input itself, so newlines around the UUID give the same
  // identity.
  EXPECT_EQ(deriveMachineIdentity(StrCat("\n", kUUID, "\n"), TestPublicKey()), kIdentityOfUUID);
  auto other_key = types::testing::KeyFromHex(
      "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f21");
  // Only the last key byte differs (0x20 against 0x21), yet the identity must change.
  EXPECT_NE(deriveMachineIdentity(kUUID, other_key), kIdentityOfUUID);
}

// Drives the ioreg output parser through its edge cases. Taken together, the cases show that a
// line counts only when splitting it on '"' makes the second piece exactly IOPlatformUUID. The
// value is then the second-to-last piece, a line with only three pieces is passed over, and the
// first matching line wins.
TEST(MachineIdentity, ReportedPropertyLinesFollowTheQuoteRule) {
  const std::string uuid_line = StrCat("      \"IOPlatformUUID\" = \"", kUUID, "\"\n");
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int exit;
    std::string want;  // the hardware ID, or the error text after "!"
  };
  // Example: "IOPlatformUUID" = "a" "b" "c" splits into '', IOPlatformUUID, ' = ', a, ' ', b, ' ',
  // c, '', and the second-to-last piece is c. An empty quoted value yields '' as the ID, not an
  // error.
  const Case cases[] = {
      {"usual", "+-o Mac  <class IOPlatformExpertDevice>\n    {\n" + uuid_line + "    }\n", "", 0,
       std::string(kUUID)},
      {"two lines: the first wins",
       "      \"IOPlatformUUID\" = \"FIRST\"\n      \"IOPlatformUUID\" = \"SECOND\"\n", "", 0,
       "FIRST"},
      {"decoy name first", "      \"IOPlatformUUIDx\" = \"decoy\"\n" + uuid_line, "", 0,
       std::string(kUUID)},
      {"only a decoy", "      \"IOPlatformUUIDx\" = \"decoy\"\n      IOPlatformUUID = \"x\"\n", "",
       0, "!read IOPlatformUUID: value not found"},
      {"three pieces are passed over",
       StrCat("      \"IOPlatformUUID\" = ", kUUID, "\n") +
           "      \"IOPlatformUUID\" = \"LATER\"\n",
       "", 0, "LATER"},
      {"only three pieces", StrCat("      \"IOPlatformUUID\" = ", kUUID, "\n"), "", 0,
       "!read IOPlatformUUID: value not found"},
      {"second to last piece", "\"IOPlatformUUID\" = \"a\" \"b\" \"c\"", "", 0, "c"},
      {"empty value", "      \"IOPlatformUUID\" = \"\"\n", "", 0, ""},
      {"value only on standard error", "", uuid_line, 0, "!read IOPlatformUUID: value not found"},
      {"no output", "", "", 0, "!read IOPlatformUUID: value not found"},
      {"exit 1", uuid_line, "ioreg: no access\n", 1, "!read IOPlatformUUID: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    // A rule matching the fixed argv makes ioreg print c.out and c.err and exit with c.exit.
    mac.folder.Add({.argv = kIoreg, .stdout_text = c.out, .stderr_text = c.err, .exit = c.exit});
    auto got = platformMachineID(Background(), mac.tools);
    // A leading '!' marks an expected error; a trailing '*' means only the start of the message is
    // fixed.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.ok()) << *got;
      std::string want = c.want.substr(1);
      if (want.back() == '*') {
        EXPECT_THAT(got.error().message(), StartsWith(want.substr(0, want.size() - 1)));
        // A failing exit must carry the command line and its exit status in the message.
        EXPECT_THAT(got.error().message(),
                    HasSubstr("/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice: exit status 1"));
      } else {
        EXPECT_EQ(got.error().message(), want);
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Neither a tool that cannot be run nor output without the property falls back to the installation
// identity; both end the load with an error.
TEST(MachineIdentity, MissingToolOrMissingPropertyStopsTheStart) {
  TempDir state;
  TempDir empty_root;
  proc::RealRunner real;
  // A tool root with nothing in it, so ioreg cannot be found there.
  proc::ToolRunner no_tools(empty_root.path(), real);
  auto none = loadMachineIdentity(state.path(), TestPublicKey(), no_tools);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), StartsWith("read IOPlatformUUID: "));

  Mac mac;
  // nullopt leaves the property line out, which gives "value not found", whereas an empty string,
  // as in the later tests, reports an empty value.
  mac.folder.SetPlatformUUID(std::nullopt);
  auto no_line = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_FALSE(no_line.ok());
  EXPECT_EQ(no_line.error().message(), "read IOPlatformUUID: value not found");
  // A failed hardware read must not leave a binding file behind.
  EXPECT_FALSE(std::filesystem::exists(state.File("machine.binding")));
}

// Only standard output is parsed, so B, printed on standard error, is ignored. The run is a single
// call with proc::kToolTimeout as its limit.
TEST(MachineIdentity, ToolRunsByItsMacPathWithinTheToolTimeOutAndWithoutStandardError) {
  proc::FakeRunner fake;
  fake.Script(kIoreg, {.output = "\"IOPlatformUUID\" = \"A\"\n",
                       .stderr_text = "\"IOPlatformUUID\" = \"B\"\n"});
  auto got = platformMachineID(Background(), fake);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "A");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].timeout, proc::kToolTimeout);
}

// With an empty hardware value, the identity is derived from the stored installation identity
// instead of the UUID. It therefore stays the same across loads for as long as machine.binding is
// kept.
TEST(MachineIdentity, EmptyUUIDUsesAStableInstallationIdentity) {
  Mac mac;
  TempDir state;
  mac.folder.SetPlatformUUID("");
  auto first = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string binding = ReadFile(state.File("machine.binding"));
  // The stored installation identity has the same 43-character length and alphabet as the derived
  // identity.
  EXPECT_EQ(binding.size(), 43u);
  EXPECT_TRUE(IsURLBase64(binding)) << binding;
  EXPECT_EQ(*first, deriveMachineIdentity(binding, TestPublicKey()));
  EXPECT_EQ(first->size(), 43u);
  EXPECT_TRUE(IsURLBase64(*first));

  // The second load reads the file back and must neither change nor rewrite its contents.
  auto second = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ReadFile(state.File("machine.binding")), binding);

  // White space around the stored identity does not change it either.
  state.WriteFile("machine.binding", "\n" + binding + "  \n");
  auto spaced = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
  ASSERT_TRUE(spaced.ok()) << spaced.error().message();
  EXPECT_EQ(*spaced, *first);
}

// A binding file that exists but holds nothing usable is an error, never a reason to overwrite it
// with a fresh identity.
TEST(MachineIdentity, BlankInstallationIdentityIsRefusedAndKept) {
  Mac mac;
  mac.folder.SetPlatformUUID("");
  // Both the empty file and one holding only white space count as blank, since the text is trimmed
  // first.
  for (const char* blank : {"", " \n\t"}) {
    TempDir state;
    state.WriteFile("machine.binding", blank);
    auto got = loadMachineIdentity(state.path(), TestPublicKey(), mac.tools);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "installation identity is empty");
    EXPECT_EQ(ReadFile(state.File("machine.binding")), blank) << "never replaced";
  }
  // A name that cannot be read but exists is no excuse to create another identity either.
  TempDir state;
  // A symlink to a missing target: the name exists but cannot be read, and the load must not
  // create the target through it.
  std::filesystem::create_symlink(state.File("gone"), state.File("machine.binding"));
  auto dangling = loadOrCreateInstallationID(state.path());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message(), "installation identity is empty");
  EXPECT_FALSE(std::filesystem::exists(state.File("gone")));

  TempDir huge;
  // 70000 bytes is over the 65536-byte read limit, so the file is refused with a size error rather
  // than used.
  huge.WriteFile("machine.binding", std::string(70000, 'a'));
  auto too_big = loadOrCreateInstallationID(huge.path());
  ASSERT_FALSE(too_big.ok());
  EXPECT_THAT(too_big.error().message(), HasSubstr("exceeds 65536 bytes"));
}

}  // namespace
}  // namespace qv::daemon
