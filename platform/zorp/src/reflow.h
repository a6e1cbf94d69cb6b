// Word wrapping shared by zorpReflowText and wrapping text boxes.
#ifndef ZORP_REFLOW_H
#define ZORP_REFLOW_H

#include <string>
#include <vector>

namespace zorp {

// Splits text into lines of at most width columns: '\n' ends a line, words
// are separated by blanks, a word longer than width is cut.  Trailing line
// ends are ignored.  width below 1 counts as 1.
std::vector<std::string> wrapText(const std::string &text, int width);

// The widest line of lines.
int widestLine(const std::vector<std::string> &lines);

} // namespace zorp

#endif
