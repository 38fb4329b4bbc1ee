// pf rule text as the stand-in's pfctl compiles it: a refusal names a line of the text and
// says why, and no compiled rule can carry a second nft command into the transaction.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/base/quote.h"
#include "platform/macos/pf_rules.h"

QV_FUZZ_TARGET(pf_rules) {
  namespace macos = qv::macos;
  const std::string_view text = qv::fuzz::Text(input);
  const macos::PfRuleSet rules = macos::CompilePf(text);
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  QV_FUZZ_CHECK(rules.bad_line >= 0 && rules.bad_line <= lines, "bad line ", rules.bad_line, " of ",
                lines);
  QV_FUZZ_CHECK((rules.bad_line == 0) == rules.why.empty(), "bad line ", rules.bad_line,
                " with the reason ", qv::Quote(rules.why));
  if (rules.bad_line != 0) return;
  for (const auto* list : {&rules.nat, &rules.filter}) {
    for (const std::string& rule : *list) {
      QV_FUZZ_CHECK(rule.find_first_of(";\n\r") == std::string::npos, "the compiled rule ",
                    qv::Quote(rule));
    }
  }
  const std::string txn = macos::PfReplaceTable(rules);
  QV_FUZZ_CHECK(txn.find(macos::kPfTable) != std::string::npos, "the transaction misses its table");
}
