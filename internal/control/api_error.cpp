#include "internal/control/api_error.h"

#include <charconv>

#include "platform/base/bytes.h"

namespace qv::control {
namespace {

// Ends the chain of every refusal. Its text is empty, so it adds nothing to the message.
const Error& tag() {
  static const Error e = Error::New("");
  return e;
}

constexpr std::string_view kPrefix = "coord error ";

}  // namespace

std::string APIError::String() const { return StrCat(kPrefix, Code, " (", Status, "): ", Message); }

Error APIError::ToError() const {
  // Layers: "coord error <code> (<status>)", then the message, then the tag. An empty message
  // keeps the ": " in the head so the text is exactly String().
  std::string head = StrCat(kPrefix, Code, " (", Status, ")");
  if (Message.empty()) head += ": ";
  return Wrap(Wrap(tag(), Message), std::move(head));
}

std::optional<APIError> AsAPIError(const Error& err) {
  for (Error e = err; !e.ok(); e = e.cause()) {
    // Only a layer built by ToError: its cause is the message, whose cause is the tag itself.
    const Error msg = e.cause();
    if (msg.ok() || msg.cause().ok() || !msg.cause().cause().ok() || !msg.cause().Is(tag())) {
      continue;
    }
    std::string_view head = e.own_message();
    if (head.substr(0, kPrefix.size()) != kPrefix) continue;
    head.remove_prefix(kPrefix.size());
    if (head.size() >= 2 && head.substr(head.size() - 2) == ": ") head.remove_suffix(2);
    // The status is the last parenthesised number; the code may hold anything before it.
    const size_t open = head.rfind(" (");
    if (open == std::string_view::npos || head.empty() || head.back() != ')') continue;
    std::string_view digits = head.substr(open + 2, head.size() - open - 3);
    APIError out;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.Status);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    out.Code = std::string(head.substr(0, open));
    out.Message = msg.own_message();
    return out;
  }
  return std::nullopt;
}

}  // namespace qv::control
