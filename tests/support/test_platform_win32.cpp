/*
 * Answers the same questions through the Windows API and Winsock. Failures that tests compare are
 * given as error numbers rather than texts, and features without a counterpart here simply report
 * false.
 */
#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>

#include <stdexcept>

#include "test_platform.h"

namespace kxtest {

void setEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable.
void unsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

std::string currentThreadName() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time, so the program still loads on a Windows whose
    // kernel32.dll lacks it; the name is then "".
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto get = kernel ? reinterpret_cast<GetDescription>(
                            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetThreadDescription")))
                      : nullptr;
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide) return "";
    std::string name;
    // Keeps ASCII and turns every other UTF-16 unit into '?', so a name of "Wäge" comes back as
    // "W?ge".
    for (const wchar_t* c = wide; *c; ++c) name += static_cast<char>(*c < 128 ? *c : '?');
    // The system allocated the text for the caller, who frees it with LocalFree.
    LocalFree(wide);
    return name;
}

std::size_t currentThreadStackSize() {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    // The limits span the whole reserved range, not just the pages committed so far.
    return static_cast<std::size_t>(high - low);
}

std::size_t threadNameLimit() { return 1000; }

std::uint16_t freeLoopbackPort() {
    WSADATA data;
    // Winsock counts its start-ups, so this one is paired with the WSACleanup below and leaves
    // other users of Winsock in the process undisturbed.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    const bool bound = s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Read before closesocket and WSACleanup, which can replace the last error.
    const int err = WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    WSACleanup();
    if (!bound) throw std::runtime_error("bind 127.0.0.1:0: error " + std::to_string(err));
    return ntohs(a.sin_port);
}

bool makeFifo(const std::string&) { return false; }
const char* nullDevice() { return "NUL"; }
bool filePermissionsHold() { return false; }

const char* loaderMissingFileReason() { return "(error 126)"; }  // ERROR_MOD_NOT_FOUND
const char* loaderMissingSymbolReason() { return "(error 127)"; }  // ERROR_PROC_NOT_FOUND
const char* connectionRefusedReason() { return "(error 10061)"; }  // WSAECONNREFUSED

}  // namespace kxtest
