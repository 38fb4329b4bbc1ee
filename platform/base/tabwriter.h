// Aligned text columns for terminal tables: cells end at a TAB, and each cell is padded with
// spaces to the widest cell of its column plus some padding. A column is a run of consecutive
// lines that all have a cell in it, so a line with fewer cells starts new columns below it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TabWriter {
 public:
  // Cells are at least min_width wide (padding included) and padding wider than their
  // column's widest text. Widths are terminal columns (DisplayWidth): a CJK character takes
  // two, a combining mark none, so columns line up on screen whatever script the cells hold.
  TabWriter(std::ostream& out, size_t min_width, size_t padding);
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Buffers text: a TAB ends a cell, a LF ends a line. The text after a line's last TAB is no
  // column's cell and is never padded. A line without any TAB ends every column, so what
  // came before it is written out.
  void Write(std::string_view text);
  // Writes out everything buffered, an unfinished last line included.
  void Flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes in text_
    size_t width = 0;  // terminal columns
  };
  using Line = std::vector<Cell>;

  void TerminateCell();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void FlushAll();

  std::ostream& out_;
  size_t min_width_;
  size_t padding_;
  std::string text_;       // the text of every buffered cell, back to back, TABs and LFs removed
  size_t cell_start_ = 0;  // where the unfinished cell begins in text_
  std::vector<Line> lines_{Line{}};  // the last one is the line being written
  std::vector<size_t> widths_;       // the widths of the columns left of the one being formatted
};

}  // namespace qv
