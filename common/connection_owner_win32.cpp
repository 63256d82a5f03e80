// The connecting socket's owner on Windows: the TCP table with owning
// processes (GetExtendedTcpTable) gives the process whose connection has the
// peer's address and port as its local end and ours as its remote one; the
// user of that process's token is compared with this process's. Under Wine,
// which keeps no owner, every loopback peer passes (see UnderWine).
#include "common/connection_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "common/text_win32.h"

namespace keyferry {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token; empty when it cannot be had.
std::vector<BYTE> TokenUser(HANDLE process, DWORD* failure) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    *failure = GetLastError();
    return {};
  }
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), ::TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), ::TokenUser, buffer.data(), size, &size)) {
    *failure = GetLastError();
    return {};
  }
  return buffer;
}

// Wine's TCP table names no owning process (0 in every row), leaves out the
// connections of programs that are not Wine's, and takes long to make with
// many sockets open: there the question has no answer, and a loopback peer
// is served as it was before it was asked. Windows itself always names the
// process.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const SID* SidOf(const std::vector<BYTE>& tokenUser) {
  return static_cast<const SID*>(reinterpret_cast<const TOKEN_USER*>(tokenUser.data())->User.Sid);
}

}  // namespace

bool IsOwnUsersConnection(std::uint32_t peerAddress, std::uint16_t peerPort,
                          std::uint32_t localAddress, std::uint16_t localPort, bool* own,
                          std::string* error) {
  *own = false;
  if (UnderWine()) {
    *own = true;
    return true;
  }
  std::vector<BYTE> table;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
    status = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) {
    *error = WindowsError("cannot read the TCP connection table", status);
    return false;
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  DWORD pid = 0;
  bool found = false;
  for (DWORD i = 0; i < rows->dwNumEntries && !found; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    found = ntohl(row.dwLocalAddr) == peerAddress &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == peerPort &&
            ntohl(row.dwRemoteAddr) == localAddress &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == localPort;
    if (found) pid = row.dwOwningPid;
  }
  if (!found) {
    *error = "its connecting socket is no longer there";
    return false;
  }
  if (pid == GetCurrentProcessId()) {
    *own = true;
    return true;
  }
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    // Another user's process is often closed to this one: that alone says
    // it is not ours to serve.
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) return true;
    *error = WindowsError("cannot open process " + std::to_string(pid), code);
    return false;
  }
  DWORD failure = 0;
  const std::vector<BYTE> theirs = TokenUser(process.get(), &failure);
  if (theirs.empty()) {
    if (failure == ERROR_ACCESS_DENIED) return true;
    *error = WindowsError("cannot read the user of process " + std::to_string(pid), failure);
    return false;
  }
  const std::vector<BYTE> ours = TokenUser(GetCurrentProcess(), &failure);
  if (ours.empty()) {
    *error = WindowsError("cannot read this process's user", failure);
    return false;
  }
  *own = EqualSid(const_cast<SID*>(SidOf(theirs)), const_cast<SID*>(SidOf(ours))) != FALSE;
  return true;
}

}  // namespace keyferry
