#pragma once
// What the fuzz targets share: one started sound system per process,
// and a scratch file that each input is written to, so the bytes reach the
// loaders by the same road a game's files take (a path, opened and read).

#include <cstddef>
#include <cstdint>
#include <string>

#include <OLMSound.h>

namespace olmfuzz {

// Starts the system once (from LLVMFuzzerInitialize) and makes the scratch
// folder; exits the process when there is no "Generic Software" device,
// since no input could be judged without one.
void Start();

olmsound::CSoundSystem& System();

// Writes the input to this process's scratch file named with extension
// (".wav", ".ogg"), replacing the previous input; returns the file's path.
const std::wstring& WriteInput(const uint8_t* data, size_t size, const char* extension);

// Reads a stream's blocks until the end or an error, giving each back
// before the next read, so a read never lacks a free block; fails the run
// on what a read must never give.
void ReadStreamToEnd(olmsound::CSoundBufferStream& stream);

// Ends the run as a crash, naming what broke: for results the library must
// never give, which the sanitizers cannot see.
[[noreturn]] void Fail(const char* what);

}  // namespace olmfuzz
