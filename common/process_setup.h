// What a program does to its own process before its real work: the few
// steps that exist on one platform and have nothing to do on the other.
#pragma once

#include <string>
#include <vector>

namespace keyferry {

// The arguments after the program's name, as the program takes them. POSIX:
// argv as it came (bytes in the locale's character set, paths as the system
// has them). Windows: each argument of the wide command line in UTF-8, as
// every path and text inside the program is; argv is not used, since the C
// runtime made it in the ANSI code page, with "?" for what that lacks.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes standard output and error reach the console of the program that
// started this one, where they do not go somewhere already. A Windows GUI
// program has no console of its own (so that none flashes up), and would
// print nothing for --help or --status otherwise. On Windows what the
// program prints is UTF-8 from here on: it reaches a console as UTF-16 and
// a pipe or file in the ANSI code page, stdout and stderr alike, and all of
// it is out when the program ends (by exit or ProcessEndAtStop's function).
// Nothing to do on POSIX, where programs print in the locale's set.
// Call first, before anything is printed.
void AttachParentConsole();

// Whether standard error reaches a terminal (a console on Windows) rather
// than a file or pipe: a user reads it there. After AttachParentConsole.
bool StandardErrorIsTerminal();

// Raises the soft limit of open descriptors to the hard one: every
// connection holds a descriptor, and the usual soft limit of 1024 would cap
// the number of scanners far below what the server can serve. Windows has
// no such per-process limit on sockets.
void RaiseDescriptorLimit();

// How the server ends once its stop has ended the typing: a function that
// ends the process at once with the status given (its output flushed; no
// destructor runs, and the threads still waiting on their sockets end with
// the process, which closes every socket), or null where the program is
// better ended normally, each thread first. Windows: the function, since
// under Wine a thread's end costs the one wineserver about 0.3 ms, which
// made a stop with 1000 idle connections take over 600 ms, against some
// 20 ms for a process end that takes the threads along. POSIX: null;
// threads end in microseconds there, and a normal end runs the
// sanitizers' checks.
using ProcessEndFunction = void (*)(int status);
ProcessEndFunction ProcessEndAtStop();

}  // namespace keyferry
