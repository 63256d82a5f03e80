// Turns a program's --help text into a man page (roff), so that the page
// and --help never say different things.
//
// The help text is read in the layout our programs print:
//   Usage: PROGRAM ...           the synopsis; further lines that start
//          PROGRAM ...           with the program's name continue it
//   A paragraph or more.         the description; its first sentence (up to
//                                a '.' or ':') becomes the page's NAME line
//   Options:                     a heading: a line of its own ending in ':'
//     --name ARG   what it does  an entry; its text may start on the next
//                  line ...      line, indented; lines indented deeper than
//                    nested      the text are kept as they are (tables)
//   Exit status: ...             a closing paragraph; "Exit status:" opens
//                                EXIT STATUS, any other goes under NOTES
// Text that fits none of these is kept as a paragraph, never dropped.
#pragma once

#include <string>
#include <vector>

namespace keyferry {

struct ManPageSource {
  std::string program;                 // e.g. "KeyferryServer"
  std::string version;                 // e.g. "1.1.0"
  std::string help;                    // what `program --help` prints
  std::vector<std::string> see_also;   // e.g. "keyferry-scan(1)"; may be empty
  std::string doc_dir;                 // where the installed docs are; may be empty
};

// The page in section 1, as roff for man(7).
std::string ManPageFromHelp(const ManPageSource& source);

}  // namespace keyferry
