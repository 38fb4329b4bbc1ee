#include "menubar-app/qt/qt_testing.h"

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QHash>
#include <QTextLayout>
#include <cstdlib>

namespace qv::app::qt::testing {

void ensureApplication() {
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "qv_app_qt_test";
  static char* argv[] = {name, nullptr};
  // Lives for the process: Qt's own state is torn down at exit.
  new QApplication(argc, argv);
}

QImage screenshot(QWidget& widget, const std::string& name) {
  QString dir = qEnvironmentVariable("QV_ARTIFACT_DIR");
  if (dir.isEmpty()) dir = QDir::current().filePath("test-artifacts/app");
  QDir().mkpath(dir);
  QImage image = widget.grab().toImage();
  image.save(QDir(dir).filePath(QString::fromStdString(name) + ".png"));
  return image;
}

qsizetype inkedPixels(const QImage& image) {
  QHash<QRgb, qsizetype> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  qsizetype most = 0;
  for (qsizetype c : counts) most = std::max(most, c);
  return qsizetype(image.width()) * image.height() - most;
}

bool drawsAllGlyphs(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  if (!line.isValid()) return false;
  qsizetype glyphs = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 index : run.glyphIndexes()) {
      if (index == 0) return false;  // the font's missing-glyph box
      ++glyphs;
    }
  }
  return glyphs > 0;
}

}  // namespace qv::app::qt::testing
