// The user's defaults in the app's settings file through QSettings, kept as JSON so that every
// value reads back with the type it was written with: text, a flag, a whole number, a decimal
// number or a date. A value of a type the reader does not expect reads as what it is.
#pragma once

#include <QSettings>
#include <memory>

#include "menubar-app/core/defaults.h"

namespace qv::app::qt {

class SettingsDefaults final : public Defaults {
 public:
  // The user's settings of the app (its organisation and application name).
  SettingsDefaults();
  // A settings file at path.
  explicit SettingsDefaults(const QString& path);
  // Writes what is pending.
  ~SettingsDefaults() override;

  std::optional<DefaultsValue> value(const std::string& key) const override;
  void set(const std::string& key, DefaultsValue v) override;
  void remove(const std::string& key) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace qv::app::qt
