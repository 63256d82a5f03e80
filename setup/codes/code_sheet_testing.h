// For the tests of the printable sheet (Linux): a PDF rendered by poppler's
// pdftoppm, page by page, as a printer's raster would be, and its text as
// pdftotext finds it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "setup/codes/code_reader_for_tests.h"

namespace keyferry::testing {

struct RenderedPage {
  Bitmap bitmap;  // gray only (Bitmap::gray, width, height)
};

// Runs `argv` without a shell; true when it exits 0.
inline bool RunQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A binary PGM (P5, maxval 255) as pdftoppm -gray writes it.
inline bool ReadPgm(const std::string& path, Bitmap* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  if (!(in >> magic >> width >> height >> maxval) || magic != "P5" || maxval != 255 || width <= 0 ||
      height <= 0) {
    *error = path + " is not an 8-bit binary PGM";
    return false;
  }
  in.get();  // the one white space after the header
  out->width = width;
  out->height = height;
  out->gray.resize(static_cast<std::size_t>(width) * height);
  if (!in.read(reinterpret_cast<char*>(out->gray.data()), static_cast<std::streamsize>(out->gray.size()))) {
    *error = path + " is cut short";
    return false;
  }
  return true;
}

// Every page of `pdf` at `dpi`, in order.
inline bool RenderPdfPages(const std::string& pdf, int dpi, std::vector<RenderedPage>* pages,
                           std::string* error) {
  pages->clear();
  const std::filesystem::path dir = std::filesystem::path(pdf).parent_path() / "rendered";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (!RunQuietly({"pdftoppm", "-q", "-gray", "-r", std::to_string(dpi), pdf, (dir / "page").string()})) {
    *error = "pdftoppm could not render " + pdf + " (is poppler-utils installed?)";
    return false;
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().string());
  // page-1.pgm ... page-9.pgm, or page-01.pgm ... with ten or more pages.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    RenderedPage page;
    if (!ReadPgm(file, &page.bitmap, error)) return false;
    pages->push_back(std::move(page));
  }
  std::filesystem::remove_all(dir);
  return true;
}

inline bool PdfText(const std::string& pdf, std::string* text, std::string* error) {
  const std::string out = pdf + ".txt";
  if (!RunQuietly({"pdftotext", "-q", "-enc", "UTF-8", pdf, out})) {
    *error = "pdftotext could not read " + pdf;
    return false;
  }
  std::ifstream in(out, std::ios::binary);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  return true;
}

}  // namespace keyferry::testing
