// Starting KeyferryServer as a process of its own: found next to the
// setup tool's program file first, then on PATH; detached, with no terminal,
// so it outlives the setup tool.
#pragma once

#include <cstddef>
#include <string>

namespace keyferry {

inline constexpr char kServerProgramName[] = "KeyferryServer";

// The server program that LaunchServer would start, or empty when none is
// found.
std::string FindServerProgram();

// Starts the server without waiting for it, with --data-dir `dataDir`
// unless that is empty, so that its trusted scanners lie beside the setup
// tool's settings. False with *error when no server program is found or it
// cannot be started. What the server prints on its error output goes to
// ServerLogPath(), replaced at each start, so that a server that ends at
// once can say why. Platform backends: server_launcher_posix.cpp,
// server_launcher_win32.cpp.
bool LaunchServer(const std::string& dataDir, std::string* error);

// Where the last started server's error output is kept (in the private
// runtime directory).
std::string ServerLogPath();

// The last started server's error output, at most `max_bytes` of the
// file, as the tool's own texts are (on Windows turned into UTF-8 from the
// ANSI code page the server wrote it in); empty when there is none.
std::string ReadServerLog(std::size_t max_bytes = 4096);

}  // namespace keyferry
