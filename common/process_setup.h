// What a program does to its own process before its real work: the few
// steps that exist on one platform and have nothing to do on the other.
#pragma once

namespace keyferry {

// Makes standard output and error reach the console of the program that
// started this one, where they do not go somewhere already. A Windows GUI
// program has no console of its own (so that none flashes up), and would
// print nothing for --help or --status otherwise. Nothing to do on POSIX.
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
