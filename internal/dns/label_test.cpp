#include "internal/dns/label.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::dns {
namespace {

TEST(SanitizeLabel, Table) {
  struct Case {
    std::string in, want;
  };
  std::string letters70;
  for (int i = 0; i < 7; ++i) letters70 += "abcdefghij";
  const std::string letters64 = letters70.substr(0, 64);
  for (const Case& c : std::vector<Case>{
           {"  Dev's MacBook Pro \t", "devs-macbook-pro"},
           {"___", "device"},
           {"", "device"},
           {"\u03a9\u03bc\u03ad\u03b3\u03b1", "device"},  // Greek letters only
           {"a..b", "a--b"},
           {"-_x_-", "x"},
           {"a  b", "a--b"},           // runs of separators are kept
           {"a\tb", "ab"},             // inner white space other than " " is dropped
           {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
           {"\u0130zmir", "izmir"},    // simple mapping: i, not i + U+0307
           {"caf\u00e9 \u00fcber", "caf-ber"},
           {"\u3000host\u00a0", "host"},  // Unicode white space is trimmed
           {"ab\xff"
            "cd",
            "abcd"},  // an invalid byte is dropped like any other character
           {letters64.substr(0, 63), letters64.substr(0, 63)},
           {letters64, letters64.substr(0, 50) + "-2a94c28f8bed"},
           // Cut after a "-": trailing "-" go before the tag.
           {"abcdefghi-abcdefghi-abcdefghi-abcdefghi-abcdefghi-abcdefghijklmnop",
            "abcdefghi-abcdefghi-abcdefghi-abcdefghi-abcdefghi-6987d5525ac0"},
           // The tag hashes the invalid byte as U+FFFD (EF BF BD), not as itself (which would
           // give ...-e44dbd44446e).
           {letters70 + "\xff", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij-d0c389ac0e5a"},
           // The hashed text is the trimmed text lower-cased by the simple mapping, worked out
           // rune by rune: "σοφία καραγιάννησ istanbul-office_workstation.number.seven οδοσ
           // athens-branch-backup-unit" (SHA-256 11c674430a79...). Python's str.lower gives
           // final sigmas and "i̇" for U+0130 instead, and with them the tag 2bac06b7a416.
           {"\u00a0\u03a3\u039f\u03a6\u038a\u0391 \u039a\u0391\u03a1\u0391\u0393\u0399\u0386"
            "\u039d\u039d\u0397\u03a3 \u0130stanbul-Office_Workstation.Number.Seven "
            "\u039f\u0394\u039f\u03a3 Athens-Branch-Backup-Unit\u3000",
            "istanbul-office-workstation-number-seven--athens-b-11c674430a79"},
       }) {
    const std::string got = sanitizeLabel(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), kMaxLabelChars);
  }
}

}  // namespace
}  // namespace qv::dns
