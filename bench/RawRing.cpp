/*
 * Plays Ogg files as streams on OpenAL, with one thread keeping their queues filled. RawRing
 * starts its streams and then leaves them to the refill thread; starting, refilling and stopping
 * hold Guard. RawStream moves its buffers between the decoder and the source's queue, decoding
 * through a scratch block the caller lends it. A current context, such as AlDevice's, has to exist
 * before a stream starts and until it is destroyed.
 */
#include "RawRing.h"

#include <chrono>

namespace olmbench {

AlDevice::AlDevice() {
  Device = alcOpenDevice("Generic Software");
  if (Device == nullptr) return;
  Context = alcCreateContext(Device, nullptr);
  if (Context != nullptr) alcMakeContextCurrent(Context);
}

AlDevice::~AlDevice() {
  alcMakeContextCurrent(nullptr);
  if (Context != nullptr) alcDestroyContext(Context);
  if (Device != nullptr) alcCloseDevice(Device);
}

RawStream::~RawStream() {
  Stop();
  if (SourceName != 0) alDeleteSources(1, &SourceName);
}

bool RawStream::DecodeInto(ALuint buffer, std::vector<char>& scratch) {
  int filled = 0;
  // Set by a rewind and cleared by the next decoded bytes. A second end of file in a row means the
  // file holds no samples, and the loop stops instead of rewinding for ever.
  bool rewound = false;
  while (filled < kBlockBytes) {
    const long got = ov_read(&Vorbis, scratch.data() + filled, kBlockBytes - filled, 0, 2, 1, nullptr);
    if (got > 0) {
      filled += static_cast<int>(got);
      rewound = false;
    } else if (got == 0) {
      if (!Loop || rewound) break;
      ov_pcm_seek(&Vorbis, 0);
      rewound = true;
    }
  }
  if (filled == 0) return false;
  alBufferData(buffer, Channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, scratch.data(), filled,
               static_cast<ALsizei>(Rate));
  return true;
}

bool RawStream::Start(bool loop) {
  Loop = loop;
  if (ov_fopen(Path.c_str(), &Vorbis) < 0) return false;
  Open = true;
  const vorbis_info* info = ov_info(&Vorbis, -1);
  Channels = info->channels;
  Rate = info->rate;
  alGetError();
  if (SourceName == 0) alGenSources(1, &SourceName);
  alGenBuffers(kBlocks, Buffers);
  if (alGetError() != AL_NO_ERROR) return false;
  std::vector<char> scratch(kBlockBytes);
  int queued = 0;
  for (ALuint buffer : Buffers) {
    if (!DecodeInto(buffer, scratch)) break;
    alSourceQueueBuffers(SourceName, 1, &buffer);
    ++queued;
  }
  if (queued == 0) return false;
  alSourcePlay(SourceName);
  return alGetError() == AL_NO_ERROR;
}

int RawStream::Refill(std::vector<char>& scratch) {
  if (!Open) return 0;
  ALint processed = 0;
  alGetSourcei(SourceName, AL_BUFFERS_PROCESSED, &processed);
  int decoded = 0;
  for (ALint i = 0; i < processed; ++i) {
    ALuint buffer = 0;
    alSourceUnqueueBuffers(SourceName, 1, &buffer);
    // A buffer that got no data stays out of the queue but keeps its place in Buffers, so Stop
    // still deletes it.
    if (!DecodeInto(buffer, scratch)) continue;
    alSourceQueueBuffers(SourceName, 1, &buffer);
    ++decoded;
  }
  ALint state = AL_PLAYING;
  alGetSourcei(SourceName, AL_SOURCE_STATE, &state);
  // Read after the requeueing: a source that is stopped although fresh blocks wait has run dry,
  // and it does not resume by itself.
  if (state == AL_STOPPED && decoded > 0) {
    ++UnderrunCount;
    alSourcePlay(SourceName);
  }
  return decoded;
}

void RawStream::Stop() {
  if (SourceName != 0) {
    alSourceStop(SourceName);
    // Detaches the queue, because OpenAL refuses to delete buffers a source still holds.
    alSourcei(SourceName, AL_BUFFER, 0);
  }
  if (Buffers[0] != 0) alDeleteBuffers(kBlocks, Buffers);
  for (ALuint& buffer : Buffers) buffer = 0;
  if (Open) ov_clear(&Vorbis);
  Open = false;
}

RawRing::RawRing(const std::string& path, int count) {
  for (int i = 0; i < count; ++i) List.push_back(std::make_unique<RawStream>(path));
}

RawRing::~RawRing() { Stop(); }

bool RawRing::Start() {
  {
    std::lock_guard<std::mutex> lock(Guard);
    for (auto& stream : List) {
      if (!stream->Start(true)) return false;
      ++StartedCount;
    }
  }
  Refiller = std::thread([this] {
    std::vector<char> scratch(RawStream::kBlockBytes);
    while (!Stopping.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(Guard);
      for (auto& stream : List) stream->Refill(scratch);
    }
  });
  return true;
}

void RawRing::Stop() {
  Stopping.store(true, std::memory_order_release);
  // Joined before Guard is taken: the thread needs Guard to finish its pass, so holding it here
  // would deadlock. The join can last a 200 ms sleep and one pass.
  if (Refiller.joinable()) Refiller.join();
  std::lock_guard<std::mutex> lock(Guard);
  for (auto& stream : List) stream->Stop();
}

int RawRing::Underruns() const {
  int total = 0;
  for (const auto& stream : List) total += stream->Underruns();
  return total;
}

}  // namespace olmbench
