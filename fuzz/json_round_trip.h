// The round trip of a JSON record: what reads from the text is written out, and the written
// text reads back to the same record and writes out the same again.
#pragma once

#include "fuzz/fuzz_target.h"
#include "platform/json/codec.h"

namespace qv::fuzz {

template <typename T>
void CheckJsonRoundTrip(std::string_view text, const char* what) {
  auto v = json::Unmarshal<T>(text);
  if (!v.ok()) return;
  const std::string once = json::Marshal(*v);
  auto back = json::Unmarshal<T>(once);
  QV_FUZZ_CHECK(back.ok(), what, " written out does not read back: ", back.error().message(), "\n",
                once);
  QV_FUZZ_CHECK(*back == *v, what, " written out reads back to another record:\n", once);
  const std::string twice = json::Marshal(*back);
  QV_FUZZ_CHECK(twice == once, what, " is written out differently the second time:\n", once, "\n",
                twice);
}

}  // namespace qv::fuzz
