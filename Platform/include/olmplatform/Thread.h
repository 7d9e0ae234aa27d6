#pragma once
// Threads that start running at once, can be waited for with a limit, and
// can be pinned to the first processor or bound to chosen ones; the
// processors a thread may use.

#include <atomic>

#include "olmplatform/Export.h"
#include "olmplatform/Mutex.h"

namespace olmplatform {

class Thread;
using ThreadProc = unsigned (*)(void* parameter);

// nullptr when the thread cannot be started.
OLMPLATFORM_API Thread* CreateThread(ThreadProc proc, void* parameter);
// Signaled once the thread has ended; TimedOut while it still runs.
OLMPLATFORM_API WaitResult WaitThread(Thread* thread, unsigned long timeoutMs);
// Linux has no safe way to kill a thread: this waits for the thread's end
// without limit, so nothing it touches can be freed under it.
OLMPLATFORM_API void JoinThread(Thread* thread);
// Joins the thread if it has not been joined yet, then frees the handle.
OLMPLATFORM_API void CloseThread(Thread* thread);
// Binds the calling thread to the first processor it may run on (its
// affinity mask, inherited from the thread that created it); nothing when
// the mask cannot be read or changed.
OLMPLATFORM_API void PinToFirstProcessor();
// Binds `thread` (the calling thread when nullptr) to exactly these
// processors. false, with its binding left as it was, when the list is
// empty or names a processor the thread may not run on (out of range, not
// present, outside its cpuset), which the system would drop unsaid.
OLMPLATFORM_API bool BindToProcessors(Thread* thread, const int* processors, int count);
// How many processors the calling thread may run on now (its affinity
// mask); at least 1.
OLMPLATFORM_API int UsableProcessors();
OLMPLATFORM_API void Sleep(unsigned long milliseconds);

// Returns the incremented value, with sequentially consistent ordering.
OLMPLATFORM_API int InterlockedIncrement(std::atomic<int>& value);

}  // namespace olmplatform
