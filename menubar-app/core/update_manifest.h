// The update manifest: the record the update feed serves and the exact text its signatures cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace qv::app {

struct UpdateManifest {
  int64_t schema = 0;
  std::string platform;
  std::string version;
  std::string minimumSystemVersion;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string publishedAt;
  std::string signature;
  std::optional<std::string> pqSignature;

  // Reads the feed's JSON: every key but "pqSignature" is required and matched exactly, unknown
  // keys are ignored, "schema" and "size" must be JSON integers, the others JSON strings
  // ("pqSignature" may also be null). Anything else is an error naming the key.
  static Result<UpdateManifest> decode(std::string_view json);
  // The same keys, "pqSignature" left out when absent.
  std::string encode() const;

  // The bytes both signatures cover: eight "key=value" lines, each ending in a line feed. Values
  // are inserted exactly as decoded.
  std::string canonicalData() const;

  bool operator==(const UpdateManifest&) const = default;
};

}  // namespace qv::app
