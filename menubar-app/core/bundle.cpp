#include "menubar-app/core/bundle.h"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "platform/base/bytes.h"
#include "platform/json/codec.h"

namespace qv::app {

Result<FolderBundle> FolderBundle::open(std::filesystem::path bundle) {
  const std::filesystem::path info = bundle / "Contents" / "Info.json";
  std::map<std::string, std::string> strings;
  std::ifstream in(info, std::ios::binary);
  if (!in) return FolderBundle(std::move(bundle), std::move(strings));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::Parse(text.str());
  if (!parsed.ok()) return Wrap(parsed.error(), StrCat("bundle: ", info.string()));
  const boost::json::object* o = parsed->if_object();
  if (o == nullptr) return Error::New(StrCat("bundle: ", info.string(), ": not a JSON object"));
  for (const auto& kv : *o) {
    if (kv.value().is_string()) {
      strings.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
    }
  }
  return FolderBundle(std::move(bundle), std::move(strings));
}

std::optional<std::string> FolderBundle::infoString(const std::string& key) const {
  auto it = strings_.find(key);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::app
