// Win32 threads behind the host thread (thread_native.h).
//
// _beginthreadex rather than CreateThread, so that the C runtime's per-thread data is set up for
// the thread. Names go through SetThreadDescription, which Windows has since 10 (1607); it is
// looked up at run time, and older systems (and wine versions without it) run unnamed threads.
#include <windows.h>
#include <process.h>

#include <memory>
#include <string>

#include "system_text_win32.h"
#include "thread_native.h"

namespace kxnative {

namespace {

struct Start {
    ThreadRun run;
    void* argument;
};

unsigned __stdcall trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    start->run(start->argument);
    return 0;
}

HANDLE toNative(ThreadId id) { return reinterpret_cast<HANDLE>(id); }

}  // namespace

bool startThread(ThreadId& id, unsigned long stackSize, ThreadRun run, void* argument) {
    auto* start = new Start{run, argument};
    // The size reserves address space; Windows rounds it to its allocation granularity.
    uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackSize), trampoline, start,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        delete start;
        return false;
    }
    id = static_cast<ThreadId>(handle);
    return true;
}

void joinThread(ThreadId id) {
    WaitForSingleObject(toNative(id), INFINITE);
    CloseHandle(toNative(id));
}

void detachThread(ThreadId id) { CloseHandle(toNative(id)); }

void nameThisThread(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set) set(GetCurrentThread(), kxwin32::widen(name).c_str());
}

}  // namespace kxnative
