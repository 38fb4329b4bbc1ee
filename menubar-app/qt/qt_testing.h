// What the platform's tests run Qt with: one offscreen application for the process, and
// screenshots of widgets checked for what a person would see.
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <ostream>
#include <string>

namespace qv::app::qt::testing {

// The process's application, made offscreen on first use.
void ensureApplication();

// Renders widget, writes it as <name>.png to the artifact folder (QV_ARTIFACT_DIR, else
// "test-artifacts/app" below the working folder) and returns it.
QImage screenshot(QWidget& widget, const std::string& name);
// How many pixels differ from the image's most common colour.
qsizetype inkedPixels(const QImage& image);
// Whether every character of text is drawn with a real glyph in font (through font fallback),
// none with the missing-glyph box.
bool drawsAllGlyphs(const QString& text, const QFont& font);

}  // namespace qv::app::qt::testing

// Test failures print Qt's strings as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
