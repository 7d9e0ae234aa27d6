#pragma once
// Whether a load need ask the host's file system at all.

namespace olmsound::detail {

// Whether g_SoundGlobalFileSystem is set, read without waiting for the
// loader thread: a load with none set saves its trip there.
bool HostFileSystemSet();

}  // namespace olmsound::detail
