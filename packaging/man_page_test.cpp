/*
 * Checks the generated page as text, without running a roff formatter. One test compares a whole
 * page, so the order of sections and each line break count; the two table-driven tests build a
 * minimal help text around a description and search the page for one expected piece.
 */
#include "packaging/man_page.h"

#include <gtest/gtest.h>

namespace keyferry {
namespace {

// Every part of the help layout, in a help text of our programs' shape.
TEST(ManPageFromHelp, EveryPartOfTheHelpText) {
  ManPageSource source;
  source.program = "frob";
  source.version = "1.2.3";
  // A raw string, so "as\text" holds a real backslash. The entries differ on purpose: text beside
  // the term with a nested table, text starting on the next line, text beside the term alone, and
  // no text at all.
  source.help = R"(Usage: frob [OPTION]... [FILE]
       frob --list [--long]
                   [--longer FILE]
       frob --stop
Frobs each FILE into the window that has the focus. Reads a
second line too.

Options:
  --mode NAME     how to frob: fast (default) or slow
                    fast  one pass
                    slow  two passes,
                          checked
                  then done
  --layout LAYOUT[:VARIANT]
                  the layout, e.g. de
  --quiet         say nothing
  --help, --version

Values are read as\text.

Exit status: 0 done; 1 failure.
)";
  // Two pages, to show that the comma follows the first but not the last.
  source.see_also = {"other(1)", "third(1)"};
  source.doc_dir = "/usr/share/doc/frob";
  EXPECT_EQ(ManPageFromHelp(source), R"(.TH FROB 1 "" "Keyferry 1.2.3" "User Commands"
.SH NAME
frob \- frobs each FILE into the window that has the focus
.SH SYNOPSIS
\fBfrob\fR [OPTION]... [FILE]
.br
\fBfrob\fR \-\-list [\-\-long] [\-\-longer FILE]
.br
\fBfrob\fR \-\-stop
.SH DESCRIPTION
Frobs each FILE into the window that has the focus. Reads a second line too.
.SH OPTIONS
.TP
\fB\-\-mode\fR \fINAME\fR
how to frob: fast (default) or slow
.RS
.nf
  fast  one pass
  slow  two passes,
        checked
.fi
.RE
then done
.TP
\fB\-\-layout\fR \fILAYOUT[:VARIANT]\fR
the layout, e.g. de
.TP
\fB\-\-quiet\fR
say nothing
.TP
\fB\-\-help\fR, \fB\-\-version\fR
.SH NOTES
Values are read as\etext.
.SH "EXIT STATUS"
0 done; 1 failure.
.SH "SEE ALSO"
.BR other (1),
.BR third (1)
.PP
The setup guide and the formats of the wire and the settings file are in
.IR /usr/share/doc/frob .
)");
}

// What roff would take for a request or an escape stays text.
TEST(ManPageFromHelp, TextIsNeverTakenForRoff) {
  // The first two cases differ by one blank line: without it the lines are joined and the dot
  // lands inside the line, where it needs no guard; with it the dot starts a paragraph of its own
  // and gets "\&".
  struct Case {
    const char* name;
    const char* description;
    const char* expected_line;
  } cases[] = {
      {"leading dot", "Does a thing.\n.profile is read.", "Does a thing. .profile is read."},
      {"dot after a blank line", "Does a thing.\n\n.profile is read.", "\\&.profile is read."},
      {"apostrophe first", "Does it.\n\n'quoted' first.", "\\&'quoted' first."},
      {"backslash", "Reads C:\\dir too.", "Reads C:\\edir too."},
      {"hyphen", "Takes --x and Wi-Fi.", "Takes \\-\\-x and Wi\\-Fi."},
  };
  for (const Case& c : cases) {
    ManPageSource source;
    source.program = "frob";
    source.help = std::string("Usage: frob\n") + c.description + "\n";
    const std::string page = ManPageFromHelp(source);
    // The newlines on both sides make this match a whole output line, so stray characters before
    // or after the text fail too.
    EXPECT_NE(page.find(std::string("\n") + c.expected_line + "\n"), std::string::npos)
        << c.name << ":\n" << page;
  }
}

// The NAME line is the description's first sentence.
TEST(ManPageFromHelp, NameLineIsTheFirstSentence) {
  // The cases cover a '.' before a space, a ':', a '.' inside a number with no sentence end at
  // all, and a first word whose capitals must stay.
  struct Case {
    const char* description;
    const char* expected;
  } cases[] = {
      {"Sends each TEXT to a server. Prints receipts.", "frob \\- sends each TEXT to a server\n"},
      {"Puts a scanner on Wi-Fi: renders codes.", "frob \\- puts a scanner on Wi\\-Fi\n"},
      {"Reads 1.5 seconds", "frob \\- reads 1.5 seconds\n"},
      {"KX57 scanner helper.", "frob \\- KX57 scanner helper\n"},
  };
  for (const Case& c : cases) {
    ManPageSource source;
    source.program = "frob";
    source.help = std::string("Usage: frob\n") + c.description + "\n";
    const std::string page = ManPageFromHelp(source);
    // The newline that ends each expected string proves that the summary stops there, with nothing
    // of the next sentence behind it.
    EXPECT_NE(page.find(std::string(".SH NAME\n") + c.expected), std::string::npos)
        << c.description << ":\n" << page;
  }
}

}  // namespace
}  // namespace keyferry
