// The host's thread: a real, named thread with the requested stack size.
//
// An exception that leaves the entry function is caught by the host's runner, logged at level 0
// and ends the thread; the thread still counts as ended for WaitForThreadEnd.
//
// Deleting a Thread whose function has ended joins it. Deleting one whose function still runs
// detaches it: the function goes on and must not use anything the deleter frees.
#ifndef KX_KXTHREAD_H
#define KX_KXTHREAD_H

#include <memory>
#include <string>

struct KXThreadState;
// What the OS layer waits on; stays valid as long as someone holds it, also after the Thread
// object has been deleted.
using KXThreadHandle = std::shared_ptr<KXThreadState>;

class Thread {
public:
    using Entry = void (*)(void*);

    Thread(const char* name, Entry entry, unsigned long stackSize);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Runs entry(argument) on a new thread; a second Start is refused (returns false). Returns
    // false when the system cannot create the thread.
    virtual bool Start(void* argument);
    KXThreadHandle threadHandle() const { return state_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    Entry entry_;
    unsigned long stackSize_;
    KXThreadHandle state_;
};

#endif
