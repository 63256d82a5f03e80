// Starting KeyferryServer as a process of its own: found next to the
// setup tool's program file first, then on PATH; detached, with no terminal,
// so it outlives the setup tool.
#pragma once

#include <string>

namespace keyferry {

inline constexpr char kServerProgramName[] = "KeyferryServer";

// The server program that LaunchServer would start, or empty when none is
// found.
std::string FindServerProgram();

// Starts the server without waiting for it. False with *error when no
// server program is found or it cannot be started. Platform backend:
// server_launcher_posix.cpp.
bool LaunchServer(std::string* error);

}  // namespace keyferry
