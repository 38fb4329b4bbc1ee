// The coordination server's refusal, carried inside an Error so it survives wrapping.
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace qv::control {

struct APIError {
  int Status = 0;       // HTTP status
  std::string Code;     // machine-readable code ("unauthorized", "session_required", ...)
  std::string Message;  // the server's text

  // "coord error <code> (<status>): <message>".
  std::string String() const;
  // An Error whose text is String() and from which AsAPIError recovers this value.
  Error ToError() const;
};

// The refusal anywhere in err's cause chain, if it holds one.
std::optional<APIError> AsAPIError(const Error& err);

}  // namespace qv::control
