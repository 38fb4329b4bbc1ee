#include "platform/base/tabwriter.h"

#include <algorithm>

#include "platform/base/display_width.h"

namespace qv {

TabWriter::TabWriter(std::ostream& out, size_t min_width, size_t padding)
    : out_(out), min_width_(min_width), padding_(padding) {}

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      TerminateCell();
    } else if (c == '\n') {
      TerminateCell();
      const size_t cells = lines_.back().size();
      lines_.emplace_back();
      if (cells == 1) FlushAll();
    } else {
      text_.push_back(c);
    }
  }
}

void TabWriter::Flush() {
  // The unfinished line's last text is its last cell, even when empty after a TAB.
  if (text_.size() > cell_start_ || !lines_.back().empty()) TerminateCell();
  FlushAll();
}

void TabWriter::TerminateCell() {
  const std::string_view cell = std::string_view(text_).substr(cell_start_);
  lines_.back().push_back(Cell{cell.size(), DisplayWidth(cell)});
  cell_start_ = text_.size();
}

void TabWriter::FlushAll() {
  Format(0, 0, lines_.size());
  text_.clear();  // every cell was terminated before a flush
  cell_start_ = 0;
  lines_.assign(1, Line{});
  widths_.clear();
}

// Lays out lines [line0, line1) given the widths of the columns left of column
// widths_.size(): each run of lines that has a cell in that column becomes one block whose
// width is fixed first, then the columns to its right are laid out within the run.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    // A line's last cell belongs to no column.
    if (column + 1 >= lines_[i].size()) continue;
    pos = WriteLines(pos, line0, i);
    line0 = i;
    size_t width = min_width_;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      width = std::max(width, lines_[i][column].width + padding_);
    }
    widths_.push_back(width);
    pos = Format(pos, line0, i);
    widths_.pop_back();
    line0 = i;
  }
  return WriteLines(pos, line0, line1);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out_.write(text_.data() + pos, static_cast<std::streamsize>(line[j].size));
      pos += line[j].size;
      if (j < widths_.size()) {
        for (size_t k = line[j].width; k < widths_[j]; ++k) out_.put(' ');
      }
    }
    // The last buffered line has no line end yet.
    if (i + 1 < lines_.size()) out_.put('\n');
  }
  return pos;
}

}  // namespace qv
