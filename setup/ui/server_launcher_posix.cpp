/*
 * Finds the server program, starts it as a detached process and reads back its error log.
 * LaunchServer forks twice: the middle process exits at once and is reaped here, while the
 * grandchild becomes the server. A close-on-exec pipe carries the errno of a failed exec back to
 * the caller, and the log file receives the server's error output for ReadServerLog.
 */
#include "setup/ui/server_launcher.h"

#include "common/user_dirs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace keyferry {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string OwnDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the path is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string ServerLogPath() { return PrivateRuntimeDirPath() + "/KeyferryServer.log"; }

std::string ReadServerLog(std::size_t max_bytes) {
  int fd = open(ServerLogPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string text(max_bytes, '\0');
  ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  // Cut to the bytes really read; a failed read gives an empty text.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

std::string FindServerProgram() {
  std::string own = OwnDirectory();
  if (!own.empty() && IsExecutableFile(own + "/" + kServerProgramName)) {
    return own + "/" + kServerProgramName;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that an empty last entry is seen too: for "/a:" the second round
  // starts at 3, the size, and finds "".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry stands for the current directory, as in the shell.
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + kServerProgramName)) return dir + "/" + kServerProgramName;
    start = end + 1;
  }
  return "";
}

bool LaunchServer(const std::string& dataDir, std::string* error) {
  const std::string program = FindServerProgram();
  if (program.empty()) {
    *error = std::string(kServerProgramName) + " was found neither next to this program nor on PATH";
    return false;
  }
  // The server's error output, for a start that fails. Without a private
  // directory for it, it goes nowhere.
  int log = -1;
  std::string why;
  if (EnsureDirectory(PrivateRuntimeDirPath(), true, &why)) {
    log = open(ServerLogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // A pipe that closes on exec tells whether the exec worked.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = "cannot start " + program + ": " + std::system_category().message(errno);
    if (log >= 0) close(log);
    return false;
  }
  static const char kDataDirOption[] = "--data-dir";
  // Built before the fork, because the child may not allocate memory. With an empty dataDir the
  // second entry is null and ends the list, so the server gets its name alone.
  char* const argv[] = {const_cast<char*>(program.c_str()),
                        dataDir.empty() ? nullptr : const_cast<char*>(kDataDirOption),
                        const_cast<char*>(dataDir.c_str()), nullptr};
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    if (log >= 0) close(log);
    *error = "cannot start " + program + ": " + std::system_category().message(err);
    return false;
  }
  if (child == 0) {
    // Between fork and exec only async-signal-safe calls. A session of its
    // own and a second fork: the server has no terminal, is not our child,
    // and goes on after we end.
    close(report[0]);
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the server
      // while the log's own descriptor closes.
      dup2(null, 0);
      dup2(null, 1);
      dup2(log >= 0 ? log : null, 2);
      if (null > 2) close(null);
    }
    // A signal mask survives exec, so signals blocked in the setup tool would stay blocked in the
    // server.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // Must come before the read below: while this process holds a write end, the pipe never reports
  // its end and the read would hang after a successful exec.
  close(report[1]);
  if (log >= 0) close(log);
  int status = 0;
  // Collects the middle process, which would otherwise stay a zombie; a signal only restarts the
  // wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A whole int is the errno of a failed exec; end of file gives 0 bytes. Returning true thus
  // means that no exec error was reported, not that the server is up, which StartServer learns by
  // probing.
  if (n == static_cast<ssize_t>(sizeof err)) {
    *error = "cannot start " + program + ": " + std::system_category().message(err);
    return false;
  }
  return true;
}

}  // namespace keyferry
