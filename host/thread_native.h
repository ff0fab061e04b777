// The system's side of the host thread: start, join, detach and name one native thread.
// thread_posix.cpp (pthreads) and thread_win32.cpp (Win32 threads); CMake builds the one of the
// platform. thread.cpp keeps what both share: the state, the runner and the bounded wait.
#ifndef KX_HOST_THREAD_NATIVE_H
#define KX_HOST_THREAD_NATIVE_H

#include <cstdint>
#include <string>

namespace kxnative {

// pthread_t or the thread's HANDLE.
using ThreadId = std::uintptr_t;
using ThreadRun = void (*)(void* argument);

// Starts run(argument) on a new thread with `stackSize` bytes of stack (the system's default when
// it is below the system's minimum). False when the system cannot create the thread; `run` is
// then not called.
bool startThread(ThreadId& id, unsigned long stackSize, ThreadRun run, void* argument);
// Waits for the thread's end and frees it.
void joinThread(ThreadId id);
// Lets the thread run on and free itself when it ends.
void detachThread(ThreadId id);
// Names the calling thread for debuggers and system tools, as far as the system allows.
void nameThisThread(const std::string& name);

}  // namespace kxnative

#endif
