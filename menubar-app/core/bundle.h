// The app's bundle: where it lies on disk and the values of its information list.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/base/result.h"

namespace qv::app {

class Bundle {
 public:
  virtual ~Bundle() = default;
  // The bundle folder itself (".../QuorvalenMenuApp.app").
  virtual std::filesystem::path bundlePath() const = 0;
  // The information list's text value under key; none when absent or not text.
  virtual std::optional<std::string> infoString(const std::string& key) const = 0;
};

// A bundle laid out on disk: its information list is "Contents/Info.json", one JSON object.
class FolderBundle final : public Bundle {
 public:
  // Reads the information list; a missing one reads as empty, a malformed one is an error.
  static Result<FolderBundle> open(std::filesystem::path bundle);

  std::filesystem::path bundlePath() const override { return path_; }
  std::optional<std::string> infoString(const std::string& key) const override;

 private:
  FolderBundle(std::filesystem::path path, std::map<std::string, std::string> strings)
      : path_(std::move(path)), strings_(std::move(strings)) {}

  std::filesystem::path path_;
  std::map<std::string, std::string> strings_;  // the text values only
};

}  // namespace qv::app
