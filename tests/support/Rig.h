#pragma once
// Where a test finds the private sound server and its scratch folders.
//
// ctest gives every test OLM_RIG_DIR (see tests/CMakeLists.txt), and the tests' main takes one of the rig's slots,
// each a server of its own, and points PULSE_SERVER at it. Run by hand
// against a single server, a test executable needs PULSE_SERVER, e.g. from
// the env file that scripts/sound-server.sh writes.

#include <filesystem>
#include <string>

namespace olmtest {

// The folder the sound servers run in (OLM_RIG_DIR); empty when unset.
std::filesystem::path RigDir();

// Takes a slot of the rig for the rest of the process and points
// PULSE_SERVER at its server, so that nothing this process plays or records
// meets another test's sound. Waits while every slot is taken. Without
// OLM_RIG_DIR it leaves PULSE_SERVER as it is and returns true; false (with
// the reason on standard error) when the rig has no slots. Call before the
// first OpenAL or PulseAudio call.
bool TakeRigSlot();

// The root of all test data, created on demand: OLM_TEST_DATA, else
// OLM_RIG_DIR/data, else a folder under the system's temporary folder.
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
