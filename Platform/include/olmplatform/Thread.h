#pragma once
// What the standard threads lack: pinning a thread to the first processor
// or binding it to chosen ones; the processors a thread may use.

#include <thread>

#include "olmplatform/Export.h"

namespace olmplatform {

// Binds the calling thread to the first processor it may run on (its
// affinity mask, inherited from the thread that created it); nothing when
// the mask cannot be read or changed.
OLMPLATFORM_API void PinToFirstProcessor();
// Binds `thread` to exactly these processors. false, with its binding left
// as it was, when the list is empty or names a processor the thread may not
// run on (out of range, not present, outside its cpuset), which the system
// would drop unsaid.
OLMPLATFORM_API bool BindToProcessors(std::thread::native_handle_type thread, const int* processors, int count);
// The same for the calling thread.
OLMPLATFORM_API bool BindToProcessors(const int* processors, int count);
// How many processors the calling thread may run on now (its affinity
// mask); at least 1.
OLMPLATFORM_API int UsableProcessors();

}  // namespace olmplatform
