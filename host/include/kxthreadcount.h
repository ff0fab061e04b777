// How many threads started through the host's Thread (kxthread.h) still run their function: the
// threads of the driver modules, which the host must not unload while any of them runs module
// code. A host asks instead of guessing from how long a driver took to go.
#ifndef KX_KXTHREADCOUNT_H
#define KX_KXTHREADCOUNT_H

int kxRunningThreads();

#endif
