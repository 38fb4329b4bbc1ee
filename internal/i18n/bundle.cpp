
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/i18n/i18n.h"
#include "internal/i18n/locales_embedded.h"
#include "platform/base/mutex.h"

namespace qv::i18n {
namespace {
constexpr std::string_view kDir = "locales/";
constexpr std::string_view kExt = ".json";
}  // namespace

Bundle Bundle::Load(std::span<const EmbeddedFile> files) {
  Bundle b;
  for (const auto& f : files) {
    if (!f.name.starts_with(kDir)) continue;
    std::string_view name = f.name.substr(kDir.size());
    if (name.find('/') != std::string_view::npos) continue;
    if (name.ends_with(kExt)) name.remove_suffix(kExt.size());
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(f.data, ec);
    if (ec || !doc.is_object()) continue;
    auto& catalog = b.catalogs_[std::string(name)];
    for (const auto& [key, value] : doc.as_object()) {
      if (key == "_meta" || !value.is_string()) continue;
      catalog[std::string(key)] = std::string(value.as_string());
    }
  }
  return b;
}

const Bundle& Bundle::BuiltIn() {
  static const Bundle bundle = Load(LocaleFiles());
  return bundle;
}

bool Bundle::lookup(const std::vector<std::string>& chain, std::string_view key, std::string* text,
                    std::string* catalog) const {
  qv::ReaderLock lock(mu_);
  for (const auto& name : chain) {
    auto c = catalogs_.find(name);
    if (c == catalogs_.end()) continue;
    auto it = c->second.find(key);
    if (it == c->second.end()) continue;
    *text = it->second;
    if (catalog != nullptr) *catalog = name;
    return true;
  }
  return false;
}

std::vector<std::string> Bundle::CatalogNames() const {
  qv::ReaderLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, c] : catalogs_) names.push_back(name);
  return names;
}

std::map<std::string, std::string> Bundle::Catalog(const std::string& name) const {
  qv::ReaderLock lock(mu_);
  auto c = catalogs_.find(name);
  if (c == catalogs_.end()) return {};
  return {c->second.begin(), c->second.end()};
}

}  // namespace qv::i18n
