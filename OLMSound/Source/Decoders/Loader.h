#pragma once
// The loader thread: the calls of other libraries that are not safe from
// several threads at once (the host's file system, asked in two steps;
// ALUT's load and its error state; libsndfile's open and the error it
// leaves) run on it, one job at a time, so that no lock of ours is held
// across them. It starts on the first job, ends at the teardown of the
// system and at the process's exit, and starts again on the next job.

#include <functional>

namespace olmsound::detail {

// Runs job on the loader thread and waits for it; an exception it throws is
// thrown here. On the loader thread itself (a host's call back into the
// library from a job) it runs at once. When no thread can be started, the
// caller runs the queued jobs itself, still one at a time. Any thread, with
// any lock of ours held but the report lock, whose neighbour the queue is.
void RunOnLoader(const std::function<void()>& job);

// Ends the loader thread once the jobs queued are done, and waits for it.
void StopLoader();

}  // namespace olmsound::detail
