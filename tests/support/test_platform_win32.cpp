#include <windows.h>

#include <stdlib.h>

#include "test_platform.h"

namespace kxtest {

void setEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable.
void unsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

std::string currentThreadName() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto get = kernel ? reinterpret_cast<GetDescription>(
                            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "GetThreadDescription")))
                      : nullptr;
    PWSTR wide = nullptr;
    if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide) return "";
    std::string name;
    for (const wchar_t* c = wide; *c; ++c) name += static_cast<char>(*c < 128 ? *c : '?');
    LocalFree(wide);
    return name;
}

std::size_t currentThreadStackSize() {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

std::size_t threadNameLimit() { return 1000; }

bool makeFifo(const std::string&) { return false; }
const char* nullDevice() { return "NUL"; }
bool filePermissionsHold() { return false; }

const char* loaderMissingFileReason() { return "(error 126)"; }  // ERROR_MOD_NOT_FOUND
const char* loaderMissingSymbolReason() { return "(error 127)"; }  // ERROR_PROC_NOT_FOUND
const char* connectionRefusedReason() { return "(error 10061)"; }  // WSAECONNREFUSED

}  // namespace kxtest
