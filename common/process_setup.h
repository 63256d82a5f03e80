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

// Raises the soft limit of open descriptors to the hard one: every
// connection holds a descriptor, and the usual soft limit of 1024 would cap
// the number of scanners far below what the server can serve. Windows has
// no such per-process limit on sockets.
void RaiseDescriptorLimit();

}  // namespace keyferry
