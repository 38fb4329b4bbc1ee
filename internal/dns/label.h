// Mesh names: one DNS label from a device or user name.
#pragma once

#include <string>
#include <string_view>

namespace qv::dns {

// The label when nothing of the name is left.
inline constexpr std::string_view kEmptyLabel = "device";
// A longer label is cut to kLabelCut characters and tagged with kLabelTagBytes of a hash of the
// name, so that long names which share a beginning still get different labels.
inline constexpr size_t kMaxLabelChars = 63;
inline constexpr size_t kLabelCut = 50;
inline constexpr size_t kLabelTagBytes = 6;

// Trims Unicode white space and lower-cases (Unicode simple mapping; an invalid UTF-8 byte
// counts as U+FFFD); then " ", "-", "." and "_" become "-", a-z and 0-9 stay and everything else
// goes; leading and trailing "-" go; "device" when nothing is left. Past 63 characters: the
// first 50, trailing "-" trimmed, "-" and the first 6 bytes of the SHA-256 of the trimmed,
// lower-cased text in lower-case hex.
std::string sanitizeLabel(std::string_view text);

}  // namespace qv::dns
