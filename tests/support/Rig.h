#pragma once
// Where a test finds the private sound server and its scratch folders.
//
// ctest gives every test OLM_RIG_DIR, OLM_TEST_DATA and PULSE_SERVER (see
// tests/CMakeLists.txt); run by hand, a test executable needs the same, e.g.
// from the env file that scripts/sound-server.sh writes.

#include <filesystem>
#include <string>

namespace olmtest {

// The folder the sound server runs in (OLM_RIG_DIR); empty when unset.
std::filesystem::path RigDir();

// The root of all test data (OLM_TEST_DATA, or a folder under the system's
// temporary folder when unset), created on demand.
std::filesystem::path TestDataRoot();

// A folder of the running test's own, <root>/<Suite>/<Test>, created on
// demand and emptied on its first use in the process, so files from an
// earlier run never leak into this one.
std::filesystem::path TestDataDir();

// The address of the rig's sound server. Unlike PULSE_SERVER it survives
// PointAtNoServer(), so a test can still record after redirecting OpenAL.
std::string RigPulseServer();

// Writes an alsoft.conf limiting a device to `sources` sources into the
// test's folder and names it in ALSOFT_CONF. OpenAL Soft reads its
// configuration once, at the process's first OpenAL call, so call this
// before that. Returns the file's path.
std::filesystem::path WriteAlsoftConf(int sources);

// Points PulseAudio clients of this process at a socket nobody listens on,
// so alcOpenDevice("Generic Software") fails as on a machine without that
// device. Call before the first OpenAL call.
void PointAtNoServer();

}  // namespace olmtest
