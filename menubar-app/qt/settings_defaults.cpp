#include "menubar-app/qt/settings_defaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "platform/base/time_text.h"

namespace qv::app::qt {
namespace {

// In the file (and in QSettings' map) text, flags and decimals are JSON's own; whole numbers
// and dates, which JSON's numbers cannot hold exactly, are one-member objects of text.
constexpr const char* kIntTag = "int";
constexpr const char* kDateTag = "date";

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray bytes = device.readAll();
  if (bytes.trimmed().isEmpty()) return true;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  // A damaged file reads as no settings; the next write replaces it.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return false;
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it) map.insert(it.key(), it.value().toVariant());
  return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
  QJsonObject o;
  for (auto it = map.begin(); it != map.end(); ++it)
    o.insert(it.key(), QJsonValue::fromVariant(it.value()));
  return device.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) >= 0;
}

QSettings::Format jsonFormat() {
  static const QSettings::Format format = QSettings::registerFormat("json", readJson, writeJson);
  return format;
}

QString key(const std::string& k) { return QString::fromStdString(k); }

}  // namespace

SettingsDefaults::SettingsDefaults()
    : settings_(std::make_unique<QSettings>(jsonFormat(), QSettings::UserScope,
                                            QStringLiteral("Quorvalen"),
                                            QStringLiteral("QuorvalenMenuApp"))) {}

SettingsDefaults::SettingsDefaults(const QString& path)
    : settings_(std::make_unique<QSettings>(path, jsonFormat())) {}

SettingsDefaults::~SettingsDefaults() { settings_->sync(); }

std::optional<DefaultsValue> SettingsDefaults::value(const std::string& k) const {
  const QVariant v = settings_->value(key(k));
  switch (v.typeId()) {
    case QMetaType::QString:
      return DefaultsValue(v.toString().toStdString());
    case QMetaType::Bool:
      return DefaultsValue(v.toBool());
    case QMetaType::Double:
      return DefaultsValue(v.toDouble());
    case QMetaType::LongLong:
    case QMetaType::Int:
      return DefaultsValue(int64_t(v.toLongLong()));
    case QMetaType::QVariantMap: {
      const QVariantMap m = v.toMap();
      if (m.size() != 1) return std::nullopt;
      if (m.contains(kIntTag)) {
        bool ok = false;
        const qlonglong n = m.value(kIntTag).toString().toLongLong(&ok);
        if (ok) return DefaultsValue(int64_t(n));
      } else if (m.contains(kDateTag)) {
        auto t = ParseRFC3339(m.value(kDateTag).toString().toStdString());
        if (t.ok()) {
          if (auto w = t->ToTime(); w.ok()) return DefaultsValue(WallTime(*w));
        }
      }
      return std::nullopt;
    }
    default:
      // Absent, or a value of a kind this app never writes.
      return std::nullopt;
  }
}

void SettingsDefaults::set(const std::string& k, DefaultsValue v) {
  QVariant q = std::visit(
      [](const auto& x) -> QVariant {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, std::string>)
          return QString::fromStdString(x);
        else if constexpr (std::is_same_v<T, double>)
          return x;
        else if constexpr (std::is_same_v<T, int64_t>)
          return QVariantMap{{kIntTag, QString::number(qlonglong(x))}};
        else
          return QVariantMap{{kDateTag, QString::fromStdString(FormatRFC3339Nano(Time(x)))}};
      },
      v);
  settings_->setValue(key(k), q);
}

void SettingsDefaults::remove(const std::string& k) { settings_->remove(key(k)); }

}  // namespace qv::app::qt
