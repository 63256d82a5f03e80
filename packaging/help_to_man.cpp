// help_to_man: writes a program's man page from what its --help and
// --version print. Used by the build; not installed.
//   help_to_man PROGRAM OUTPUT [--see-also PAGE(1)]... [--doc-dir DIR]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "packaging/man_page.h"

namespace {

// PROGRAM's standard output for one option; false when it cannot run or
// fails, since a page made from an error message would mislead.
bool Capture(const std::string& program, const char* option, std::string* out) {
  const std::string command = "'" + program + "' " + option;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out->append(buffer, n);
  return pclose(pipe) == 0 && !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: help_to_man PROGRAM OUTPUT [--see-also PAGE(1)]... [--doc-dir DIR]\n";
    return 2;
  }
  const std::string program_path = argv[1];
  const std::string output = argv[2];
  keyferry::ManPageSource source;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--see-also" && i + 1 < argc) {
      source.see_also.push_back(argv[++i]);
    } else if (arg == "--doc-dir" && i + 1 < argc) {
      source.doc_dir = argv[++i];
    } else {
      std::cerr << "help_to_man: unknown argument " << arg << "\n";
      return 2;
    }
  }
  source.program = program_path.substr(program_path.find_last_of('/') + 1);
  std::string version_text;
  if (!Capture(program_path, "--help", &source.help) ||
      !Capture(program_path, "--version", &version_text)) {
    std::cerr << "help_to_man: " << program_path << " --help or --version failed\n";
    return 1;
  }
  // "KeyferryServer 1.1.0": the version is the first line's last word.
  const std::string first_line = version_text.substr(0, version_text.find('\n'));
  source.version = first_line.substr(first_line.find_last_of(' ') + 1);

  std::ofstream page(output, std::ios::binary | std::ios::trunc);
  page << keyferry::ManPageFromHelp(source);
  page.close();
  if (!page) {
    std::cerr << "help_to_man: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
