#include "menubar-app/core/update_manifest.h"

#include <boost/json.hpp>

#include "platform/base/bytes.h"
#include "platform/json/codec.h"
#include "platform/json/text.h"

namespace qv::app {
namespace {

Error keyError(std::string_view key, std::string_view why) {
  return Error::New(StrCat("update manifest: \"", key, "\": ", why));
}

Error readText(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return keyError(key, "missing");
  if (!it->value().is_string()) return keyError(key, "not a string");
  const auto& v = it->value().get_string();
  if (!json::IsValidUTF8(v)) return keyError(key, "not valid UTF-8");
  out = std::string(v);
  return {};
}

// Only a JSON integer in the signed 64-bit range: the parser keeps fractions and exponents as
// doubles and larger integers as unsigned, and both are refused.
Error readInteger(const boost::json::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return keyError(key, "missing");
  if (!it->value().is_int64()) return keyError(key, "not an integer in range");
  out = it->value().get_int64();
  return {};
}

}  // namespace

Result<UpdateManifest> UpdateManifest::decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return Wrap(parsed.error(), "update manifest");
  const boost::json::object* o = parsed->if_object();
  if (o == nullptr) return Error::New("update manifest: not a JSON object");
  UpdateManifest m;
  QV_RETURN_IF_ERROR(readInteger(*o, "schema", m.schema));
  QV_RETURN_IF_ERROR(readText(*o, "platform", m.platform));
  QV_RETURN_IF_ERROR(readText(*o, "version", m.version));
  QV_RETURN_IF_ERROR(readText(*o, "minimumSystemVersion", m.minimumSystemVersion));
  QV_RETURN_IF_ERROR(readText(*o, "url", m.url));
  QV_RETURN_IF_ERROR(readText(*o, "sha256", m.sha256));
  QV_RETURN_IF_ERROR(readInteger(*o, "size", m.size));
  QV_RETURN_IF_ERROR(readText(*o, "publishedAt", m.publishedAt));
  QV_RETURN_IF_ERROR(readText(*o, "signature", m.signature));
  if (auto it = o->find("pqSignature"); it != o->end() && !it->value().is_null()) {
    std::string sig;
    QV_RETURN_IF_ERROR(readText(*o, "pqSignature", sig));
    m.pqSignature = std::move(sig);
  }
  return m;
}

std::string UpdateManifest::encode() const {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& v) {
    json::AppendKey(out, key, out.size() > 1);
    json::AppendQuoted(out, v);
  };
  auto number = [&](std::string_view key, int64_t v) {
    json::AppendKey(out, key, out.size() > 1);
    out += std::to_string(v);
  };
  number("schema", schema);
  text("platform", platform);
  text("version", version);
  text("minimumSystemVersion", minimumSystemVersion);
  text("url", url);
  text("sha256", sha256);
  number("size", size);
  text("publishedAt", publishedAt);
  text("signature", signature);
  if (pqSignature) text("pqSignature", *pqSignature);
  out += "}";
  return out;
}

std::string UpdateManifest::canonicalData() const {
  return StrCat("schema=", schema, "\n", "platform=", platform, "\n", "version=", version, "\n",
                "minimumSystemVersion=", minimumSystemVersion, "\n", "url=", url, "\n",
                "sha256=", sha256, "\n", "size=", size, "\n", "publishedAt=", publishedAt, "\n");
}

}  // namespace qv::app
