#include "LoopbackSystem.h"

#include <AL/alext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "Clock.h"
#include "Output.h"
#include "PassSeam.h"

namespace olmtest {

namespace {

// Time moves only when the test moves it; the update thread sleeps until
// the end of the system, running no pass or fade step of its own.
class ManualClock final : public olmsound::detail::CClock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::milliseconds(kStartMs + elapsedMs_.load())); }
  bool SleepUntil(TimePoint, const std::atomic<int>& stop) override {
    std::unique_lock<std::mutex> lock(guard_);
    woken_.wait(lock, [&] { return stop.load(std::memory_order_acquire) != 0; });
    return false;
  }
  // The teardown's wake, once it has set the stop.
  void Wake() override {
    { std::lock_guard<std::mutex> lock(guard_); }
    woken_.notify_all();
  }
  void Advance(int ms) { elapsedMs_.fetch_add(ms); }
  int Elapsed() const { return elapsedMs_.load(); }

 private:
  // Far from zero, so that no lap or deadline meets the clock's origin.
  static constexpr long long kStartMs = 3'600'000;
  std::atomic<int> elapsedMs_{0};
  std::mutex guard_;
  std::condition_variable woken_;
};

// The loopback device, with a loss on demand: a dropped device says it is
// disconnected, renders nothing, and no new one opens until it is back.
class DroppableLoopback final : public olmsound::detail::CLoopbackOutput {
 public:
  DroppableLoopback() : CLoopbackOutput(Recording::kRate, ALC_STEREO_SOFT, ALC_SHORT_SOFT) {}

  ALCdevice* OpenDevice() override { return dropped_.load() ? nullptr : CLoopbackOutput::OpenDevice(); }
  bool Connected(ALCdevice* device) override { return !dropped_.load() && CLoopbackOutput::Connected(device); }
  // A lost device plays nothing; a rebuilt one renders again.
  bool Render(void* out, int frames) { return !dropped_.load() && CLoopbackOutput::Render(out, frames); }
  void Drop(bool dropped) { dropped_.store(dropped); }

 private:
  std::atomic<bool> dropped_{false};
};

}  // namespace

struct LoopbackSystem::State {
  ManualClock clock;
  DroppableLoopback output;
  Recording heard;
  bool waitForStarts = true;
};

LoopbackSystem::LoopbackSystem() : state_(std::make_unique<State>()) {
  olmsound::detail::UseClock(&state_->clock);
  olmsound::detail::UseOutput(&state_->output);
}

LoopbackSystem::~LoopbackSystem() {
  CountInit = 0;
  Release();
  olmsound::detail::UseOutput(nullptr);
  olmsound::detail::UseClock(nullptr);
}

Recording LoopbackSystem::Advance(int ms) { return Render(ms, true); }

Recording LoopbackSystem::Stall(int ms) { return Render(ms, false); }

Recording LoopbackSystem::Render(int ms, bool passes) {
  Recording rendered;
  while (ms > 0) {
    // A stream's start runs on the library's start thread, in real time: it
    // is let finish first, so a stream is heard from the moment of its Play.
    if (state_->waitForStarts) olmsound::detail::CPassSeam::WaitForIdleStarts(*this);
    const int now = state_->clock.Elapsed();
    int step = std::min(ms, kPassMs - now % kPassMs);
    // Between passes the fades step as often as they ask, counted from the
    // last pass, as the update thread steps them.
    const int due = passes ? olmsound::detail::CPassSeam::FadeStepDueMs(*this) : 0;
    bool fadeStep = false;
    if (due > 0) {
      const int toStep = due - now % kPassMs % due;
      if (toStep <= step && (now + toStep) % kPassMs != 0) {
        step = toStep;
        fadeStep = true;
      }
    }
    // Frames are counted from the start, so steps of any length add up to
    // exactly the frames of their total time.
    const auto framesAt = [](long long t) { return static_cast<size_t>(t * Recording::kRate / 1000); };
    const size_t frames = framesAt(now + step) - framesAt(now);
    const size_t old = rendered.samples.size();
    rendered.samples.resize(old + frames * Recording::kChannels, 0);
    if (frames > 0) state_->output.Render(rendered.samples.data() + old, static_cast<int>(frames));
    state_->clock.Advance(step);
    ms -= step;
    if (passes && (now + step) % kPassMs == 0) {
      UpdateActiveSound();
    } else if (fadeStep) {
      olmsound::detail::CPassSeam::StepFadeGains(*this);
    }
  }
  state_->heard.samples.insert(state_->heard.samples.end(), rendered.samples.begin(), rendered.samples.end());
  return rendered;
}

Recording LoopbackSystem::AdvanceToNextPass() { return Advance(kPassMs - NowMs() % kPassMs); }

const Recording& LoopbackSystem::Heard() const { return state_->heard; }

Recording LoopbackSystem::HeardFrom(double seconds) const {
  const Recording& heard = state_->heard;
  // Counted as Render counts frames, from whole milliseconds.
  const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
  const size_t from = std::min(heard.frames(), static_cast<size_t>(ms * Recording::kRate / 1000));
  Recording part;
  part.samples.assign(heard.samples.begin() + static_cast<std::ptrdiff_t>(from * Recording::kChannels),
                      heard.samples.end());
  return part;
}

int LoopbackSystem::NowMs() const { return state_->clock.Elapsed(); }

void LoopbackSystem::WaitForStarts(bool wait) { state_->waitForStarts = wait; }

void LoopbackSystem::DropDevice() { state_->output.Drop(true); }

void LoopbackSystem::BringDeviceBack() { state_->output.Drop(false); }

bool LoopbackSystem::LoseDevice() {
  DropDevice();
  AdvanceToNextPass();
  return IsDeviceLost() == 1;
}

bool LoopbackSystem::RecoverDevice() {
  BringDeviceBack();
  // The library tries a lost device again once a second.
  for (int waited = 0; waited <= 2000 && IsDeviceLost() != 0; waited += kPassMs) AdvanceToNextPass();
  return IsDeviceLost() == 0;
}

struct SilentLoopback::State {
  olmsound::detail::CLoopbackOutput output{Recording::kRate, ALC_STEREO_SOFT, ALC_SHORT_SOFT};
};

SilentLoopback::SilentLoopback() : state_(std::make_unique<State>()) { olmsound::detail::UseOutput(&state_->output); }

SilentLoopback::~SilentLoopback() { olmsound::detail::UseOutput(nullptr); }

}  // namespace olmtest
