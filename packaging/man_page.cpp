/*
 * Reads help text once, top to bottom, and writes roff as it goes. The text is split into lines,
 * and one cursor shared by the reading and writing methods moves over them, forward only. The
 * synopsis and the description are read before the NAME section is written, because NAME needs the
 * description's first sentence. After that, a loop classifies the line under the cursor as blank,
 * heading, entry or paragraph, and each branch has to consume at least one line or the loop would
 * not end. Wrapped lines are joined before they are escaped, so that only the start of the joined
 * text can be taken for a request.
 */
#include "packaging/man_page.h"

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string_view>

namespace keyferry {
namespace {

// Trailing spaces and carriage returns are removed, so a line of spaces counts as empty and CRLF
// text reads like LF text. A final newline adds no extra line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Counts spaces only: a line led by a tab counts as being at the left margin.
std::size_t Indent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string Trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && text[begin] == ' ') ++begin;
  std::size_t end = text.size();
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

// Plain text as roff: backslashes escaped, '-' as the ASCII minus that a
// reader can copy into a shell (a bare '-' may render as a typographic
// hyphen), and a line never taken for a request.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // "\&" has no width and takes the first place from the control character. Only the start of the
  // text is checked, so callers pass text without newlines.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "Options:" and the like: one word or a few, ending in ':' and nothing after.
bool IsHeading(const std::string& line) {
  return !line.empty() && Indent(line) == 0 && line.back() == ':' &&
         line.find(": ") == std::string::npos && line.size() < 40;
}

bool IsEntry(const std::string& line) {
  // A dash at the left margin is ordinary text; the bound on indent keeps line[indent] inside the
  // line.
  const std::size_t indent = Indent(line);
  return indent > 0 && indent < line.size() && line[indent] == '-';
}

// "--layout LAYOUT[:VARIANT]" -> options bold, their arguments italic.
std::string EntryTerm(std::string_view term) {
  std::string out;
  std::istringstream words{std::string(term)};
  for (std::string word; words >> word;) {
    if (!out.empty()) out += ' ';
    std::string suffix;
    // The comma is put back after the font is reset, so "--help," gets a bold option and a roman
    // comma.
    if (word.back() == ',') {
      suffix = ",";
      word.pop_back();
    }
    out += (word[0] == '-' ? "\\fB" : "\\fI") + Escape(word) + "\\fR" + suffix;
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The NAME line's summary: the description's first sentence, up to a '.'
// that ends it or a ':', with a lower-case start as whatis(1) lists it.
std::string Summary(const std::string& description) {
  std::size_t end = description.size();
  for (std::size_t i = 0; i < description.size(); ++i) {
    // In "Reads 1.5 seconds" the '.' is followed by '5' and ends nothing. A ':' ends the summary
    // even with no space after it.
    const bool full_stop = description[i] == '.' &&
                           (i + 1 == description.size() || description[i + 1] == ' ');
    if (full_stop || description[i] == ':') {
      end = i;
      break;
    }
  }
  std::string summary = description.substr(0, end);
  // The second letter decides: "Sends" becomes "sends", while a name such as "KX57" keeps its
  // capitals.
  if (summary.size() > 1 && std::isupper(static_cast<unsigned char>(summary[0])) &&
      std::islower(static_cast<unsigned char>(summary[1]))) {
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  }
  return summary;
}

// Good for one Write(): neither the cursor nor the output is reset. The source is held by
// reference and must outlive the writer.
class PageWriter {
 public:
  explicit PageWriter(const ManPageSource& source)
      : source_(source), lines_(SplitLines(source.help)) {}

  std::string Write() {
    out_ << ".TH " << Upper(source_.program) << " 1 \"\" \"Keyferry " << Escape(source_.version)
         << "\" \"User Commands\"\n";
    // Keep this order: the description is read from wherever the synopsis left next_.
    const std::vector<std::string> synopsis = ReadSynopsis();
    const std::vector<std::string> description = ReadParagraphs();
    out_ << ".SH NAME\n"
         << Escape(source_.program) << " \\- "
         << Escape(description.empty() ? std::string() : Summary(description[0])) << "\n";
    if (!synopsis.empty()) {
      out_ << ".SH SYNOPSIS\n";
      for (std::size_t i = 0; i < synopsis.size(); ++i) {
        if (i > 0) out_ << ".br\n";
        const std::string& line = synopsis[i];
        // A form without arguments has no space; gap is then npos and the whole line is the bold
        // name.
        const std::size_t gap = line.find(' ');
        out_ << "\\fB" << Escape(line.substr(0, gap)) << "\\fR";
        if (gap != std::string::npos) out_ << Escape(line.substr(gap));
        out_ << "\n";
      }
    }
    out_ << ".SH DESCRIPTION\n";
    WriteParagraphs(description);
    while (next_ < lines_.size()) {
      const std::string& line = lines_[next_];
      if (line.empty()) {
        ++next_;
      } else if (IsHeading(line)) {
        out_ << ".SH " << Upper(line.substr(0, line.size() - 1)) << "\n";
        ++next_;
      } else if (IsEntry(line)) {
        WriteEntry();
      } else {
        WriteClosingParagraph();
      }
    }
    WriteSeeAlso();
    return out_.str();
  }

 private:
  std::vector<std::string> ReadSynopsis() {
    std::vector<std::string> synopsis;
    constexpr std::string_view kUsage = "Usage: ";
    // Without a usage line nothing is consumed, and the same line is then read as description.
    if (next_ >= lines_.size() || lines_[next_].rfind(kUsage, 0) != 0) return synopsis;
    synopsis.push_back(Trim(std::string_view(lines_[next_]).substr(kUsage.size())));
    ++next_;
    // Each further form starts with the program's name; an indented line
    // without it carries on the form before it.
    while (next_ < lines_.size() && Indent(lines_[next_]) > 0) {
      const std::string line = Trim(lines_[next_]);
      if (line.rfind(source_.program, 0) == 0) {
        synopsis.push_back(line);
      } else {
        synopsis.back() += " " + line;
      }
      ++next_;
    }
    return synopsis;
  }

  // Paragraphs at the left margin until the first heading or entry; each
  // paragraph's lines joined into one.
  std::vector<std::string> ReadParagraphs() {
    std::vector<std::string> paragraphs;
    std::string current;
    for (; next_ < lines_.size(); ++next_) {
      const std::string& line = lines_[next_];
      // next_ stays on this line, which the loop in Write() then handles.
      if (IsHeading(line) || IsEntry(line)) break;
      if (line.empty()) {
        if (!current.empty()) paragraphs.push_back(current);
        current.clear();
        continue;
      }
      if (!current.empty()) current += ' ';
      current += Trim(line);
    }
    if (!current.empty()) paragraphs.push_back(current);
    return paragraphs;
  }

  void WriteParagraphs(const std::vector<std::string>& paragraphs) {
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      if (i > 0) out_ << ".PP\n";
      out_ << Escape(paragraphs[i]) << "\n";
    }
  }

  void WriteEntry() {
    const std::string& first = lines_[next_];
    const std::size_t indent = Indent(first);
    std::size_t text_column = std::string::npos;
    std::string term;
    std::string text;
    // Two spaces divide term from text, as a single one may stand before an argument. In "  --mode
    // NAME     how to frob" indent is 2, gap is 13 and, after five spaces, text_column is 18.
    const std::size_t gap = first.find("  ", indent);
    if (gap == std::string::npos) {
      term = first.substr(indent);
    } else {
      term = first.substr(indent, gap - indent);
      text_column = Indent(std::string_view(first).substr(gap)) + gap;
      text = first.substr(text_column);
    }
    ++next_;
    out_ << ".TP\n" << EntryTerm(term) << "\n";
    // The entry's text runs on while lines are indented past the term.
    bool verbatim = false;
    for (; next_ < lines_.size(); ++next_) {
      const std::string& line = lines_[next_];
      const std::size_t line_indent = Indent(line);
      // Only a blank line or one no deeper than the term ends the entry; a deeper line that begins
      // with '-' is still part of its text.
      if (line.empty() || line_indent <= indent) break;
      // The term stood alone on its line, so the first line below it sets the text column.
      if (text_column == std::string::npos) text_column = line_indent;
      if (line_indent > text_column) {
        // Deeper than the text: a small table of its own, kept line by line.
        if (!text.empty()) out_ << Escape(text) << "\n";
        text.clear();
        // Opened once per table. The text gathered so far has already gone out, so it stays ahead
        // of the table.
        if (!verbatim) out_ << ".RS\n.nf\n";
        verbatim = true;
        // Cutting at the text column keeps the extra indentation: a line at column 20 with text at
        // 18 starts with two spaces.
        out_ << Escape(line.substr(text_column)) << "\n";
        continue;
      }
      if (verbatim) out_ << ".fi\n.RE\n";
      verbatim = false;
      if (!text.empty()) text += ' ';
      text += Trim(line);
    }
    // A table can be the last thing in an entry; left open, its unfilled, indented mode would run
    // on into the next one.
    if (verbatim) out_ << ".fi\n.RE\n";
    if (!text.empty()) out_ << Escape(text) << "\n";
  }

  void WriteClosingParagraph() {
    std::vector<std::string> paragraph;
    std::string text;
    // Write() has already found the first line to be none of these, so at least one line is
    // consumed.
    for (; next_ < lines_.size() && !lines_[next_].empty() && !IsHeading(lines_[next_]) &&
           !IsEntry(lines_[next_]);
         ++next_) {
      if (!text.empty()) text += ' ';
      text += Trim(lines_[next_]);
    }
    constexpr std::string_view kExitStatus = "Exit status:";
    if (text.rfind(kExitStatus, 0) == 0) {
      out_ << ".SH \"EXIT STATUS\"\n" << Escape(Trim(text.substr(kExitStatus.size()))) << "\n";
      return;
    }
    // The first such paragraph opens NOTES; later ones only get a paragraph break.
    out_ << (in_notes_ ? ".PP\n" : ".SH NOTES\n") << Escape(text) << "\n";
    in_notes_ = true;
  }

  void WriteSeeAlso() {
    if (source_.see_also.empty() && source_.doc_dir.empty()) return;
    out_ << ".SH \"SEE ALSO\"\n";
    for (std::size_t i = 0; i < source_.see_also.size(); ++i) {
      const std::string& page = source_.see_also[i];
      // Each page must contain a '(', since substr() from npos throws. The split lets .BR set the
      // name bold and the section, with its comma, roman.
      const std::size_t paren = page.find('(');
      out_ << ".BR " << Escape(page.substr(0, paren)) << " " << page.substr(paren)
           << (i + 1 < source_.see_also.size() ? "," : "") << "\n";
    }
    if (!source_.doc_dir.empty()) {
      if (!source_.see_also.empty()) out_ << ".PP\n";
      out_ << "The setup guide and the formats of the wire and the settings file are in\n"
           << ".IR " << Escape(source_.doc_dir) << " .\n";
    }
  }

  const ManPageSource& source_;
  const std::vector<std::string> lines_;
  // The first line not yet consumed. lines_ is const, so references into it stay valid while this
  // advances.
  std::size_t next_ = 0;
  bool in_notes_ = false;
  std::ostringstream out_;
};

}  // namespace

std::string ManPageFromHelp(const ManPageSource& source) { return PageWriter(source).Write(); }

}  // namespace keyferry
