#pragma once
// A thin seam over libvorbisfile's ov_read, for what no real file does: a
// decoder that fails read after read, a decode that stops halfway on demand
// so a test can act while a load is decoding, and a count of what one
// thread decoded. The test executable defines ov_read itself, so the sound
// library's calls (and the sound generator's) reach it first; it forwards
// to the real one unless told otherwise.

#include <chrono>
#include <thread>

namespace olmtest {

// The next `count` reads answer OV_HOLE; 0 lets every read through again.
void FailOvReads(int count);
// The same, for reads made on the given thread only.
void FailOvReadsOn(int count, std::thread::id thread);
// How many of those failures are still to come.
int OvReadFailuresLeft();

// A file that reaches libvorbis's OV_EBADLINK is refused at its open, so
// the next read answers it instead, once; OvReadsAfterBadLink then counts
// the reads that came after it (-1 before it was answered).
void AnswerBadLinkOnce();
int OvReadsAfterBadLink();

// The next read waits, before it decodes, until ReleaseHeldOvRead().
void HoldNextOvRead();
// The same, for the next read made on the given thread only.
void HoldNextOvReadOn(std::thread::id thread);
// True once a read is waiting in the hold; false when none came in `limit`.
bool WaitForHeldOvRead(std::chrono::milliseconds limit);
// Lets the held read (and every later one) through.
void ReleaseHeldOvRead();

// Counts, from now on, the bytes that reads made on the given thread give,
// so a test can tell how much of a decode that thread made.
void CountOvReadBytesOn(std::thread::id thread);
long long OvReadBytesCounted();

}  // namespace olmtest
