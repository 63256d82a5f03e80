// Where a Windows path of a Wine prefix lies here: C: is the prefix's
// drive_c, Z: the root of this file system. For the tests that judge a
// Windows program's files from Linux.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

namespace keyferry::testing {

namespace wine_paths_detail {

inline bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace wine_paths_detail

// `windows` (C:\... or Z:\..., either slash) as a path here; any other path
// is returned as it is. Windows does not tell names apart by case and Wine
// spells its folders its own way ("StartUp"), so every part of the path
// that exists here in another case is taken as it is spelt here; the parts
// that do not exist stay as given.
inline std::filesystem::path WinePathHere(std::string windows, const std::string& prefix) {
  namespace fs = std::filesystem;
  for (char& c : windows) {
    if (c == '\\') c = '/';
  }
  fs::path root, rest;
  if (windows.rfind("Z:", 0) == 0 || windows.rfind("z:", 0) == 0) {
    root = "/";
    rest = windows.substr(2);
  } else if (windows.rfind("C:", 0) == 0 || windows.rfind("c:", 0) == 0) {
    root = prefix + "/drive_c";
    rest = windows.substr(2);
  } else {
    return windows;
  }
  fs::path here = root;
  for (const fs::path& part : rest.relative_path()) {
    fs::path next = here / part;
    std::error_code ec;
    if (!fs::exists(next, ec) && fs::is_directory(here, ec)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(here, ec)) {
        if (wine_paths_detail::SameIgnoringCase(entry.path().filename().string(), part.string())) {
          next = entry.path();
          break;
        }
      }
    }
    here = next;
  }
  return here;
}

}  // namespace keyferry::testing
