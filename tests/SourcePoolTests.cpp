// The source pool of CSoundSystem: which record a sound that starts playing
// is given, what the loser of a record sees, and how records with a broken
// source leave the pool. Read back from the pool and from OpenAL itself.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Encoders.h"
#include "PlatformSeams.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "VorbisSeam.h"

using olmsound::CSound;
using olmsound::ESource_State;
using olmsound::INFINITE;
using olmsound::SOURCE_NONE;
using olmsound::SOURCE_PLAYING;
using olmsound::SOURCE_STOPPED;
using olmtest::ParseReports;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Seams. A real device never fails to read the state of a valid source, and
// it only refuses alGenSources at its limit, where a regeneration after
// alDeleteSources always has room again. These definitions sit in the test
// executable's dynamic symbol table, so the sound library's calls reach them
// before OpenAL's; unarmed they forward to OpenAL. A failure is made by
// asking the real OpenAL for something invalid, so its error state holds a
// real code when the library reads it.

using olmtest::SourceF;
using olmtest::SourceI;
using olmtest::SourceLock;
using olmtest::WaitFor;

namespace {

std::atomic<ALuint> g_UnreadableSource{0};
std::atomic<int> g_FailGenSources{0};

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void AL_APIENTRY alGetSourcei(ALuint source, ALenum param, ALint* value) {
  static const auto real = Real<void (*)(ALuint, ALenum, ALint*)>("alGetSourcei");
  const ALuint unreadable = g_UnreadableSource.load();
  if (param == AL_SOURCE_STATE && unreadable != 0 && source == unreadable) {
    real(source, 0, value);  // AL_INVALID_ENUM
    return;
  }
  real(source, param, value);
}

__attribute__((visibility("default"))) void AL_APIENTRY alGenSources(ALsizei n, ALuint* sources) {
  static const auto real = Real<void (*)(ALsizei, ALuint*)>("alGenSources");
  int left = g_FailGenSources.load();
  while (left > 0 && !g_FailGenSources.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    real(-1, sources);  // AL_INVALID_VALUE, nothing generated
    return;
  }
  real(n, sources);
}

}  // extern "C"

namespace {

// The shared test system with the one pool operation it does not expose.
class TestSystem : public olmtest::TestSystem {
 public:
  using olmsound::CSoundSystem::SetSoundPrioritet;
};

// A mono tone file in the test's folder; its wide path for LoadSound.
std::wstring MakeTone(const char* name, double seconds, double frequency = 440.0) {
  olmtest::Tone tone;
  tone.seconds = seconds;
  tone.frequency = frequency;
  tone.level = 0.3;
  const auto path = olmtest::TestDataDir() / name;
  EXPECT_TRUE(olmtest::WriteWav(path.string(), tone));
  return path.wstring();
}

// A FLAC file of its metadata blocks alone: the blocks of a short tone's
// encoding, cut where its first audio frame begins.
bool WriteHeaderOnlyFlac(const std::string& path) {
  if (!olmtest::WriteEncoded(path + ".full.flac", olmtest::MakeTone(olmtest::MonoTone(0.1)), olmtest::Encoding::kFlac)) {
    return false;
  }
  const auto bytes = olmtest::ReadBytes(path + ".full.flac");
  if (!bytes || bytes->size() < 8) return false;
  size_t at = 4;  // past "fLaC"
  for (bool last = false; !last;) {
    if (at + 4 > bytes->size()) return false;
    last = ((*bytes)[at] & 0x80) != 0;
    at += 4 + ((static_cast<size_t>((*bytes)[at + 1]) << 16) | (static_cast<size_t>((*bytes)[at + 2]) << 8) |
               (*bytes)[at + 3]);
  }
  return at <= bytes->size() && olmtest::WriteBytes(path, std::vector<uint8_t>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(at)));
}

ALint StateOfFirstRecord(TestSystem& system) {
  SourceLock lock(system);
  return system.Sources.empty() ? 0 : SourceI(system.Sources[0].Source, AL_SOURCE_STATE);
}

class SourcePool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system.Init(2), 1);
    shortTone = MakeTone("short.wav", 0.1);
    longTone = MakeTone("long.wav", 6.0, 660.0);
  }

  void Load(CSound& sound, const std::wstring& file) { ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1); }

  // Plays a short sound to its end, leaving it a stopped source.
  void PlayToEnd(CSound& sound) {
    Load(sound, shortTone);
    ASSERT_EQ(sound.Play(0.0f), 1);
    ASSERT_TRUE(WaitFor([&] { return sound.IsState() == SOURCE_STOPPED; }, std::chrono::seconds(3)));
  }

  ALuint SourceOf(CSound& sound) {
    SourceLock lock(system);
    unsigned int source = 0;
    return system.GetSource(&sound, source) != 0 ? source : 0;
  }

  ESource_State StateOf(CSound& sound) {
    SourceLock lock(system);
    return system.GetSourceState(&sound);
  }

  TestSystem system;
  std::wstring shortTone;
  std::wstring longTone;
};

}  // namespace

TEST(SourcePoolBeforeInit, EveryOperationGivesItsNeutralResult) {
  TestSystem system;
  CSound sound;
  StderrCapture capture;
  unsigned int source = 77;
  EXPECT_EQ(system.GetSourceState(&sound), SOURCE_STOPPED);
  EXPECT_EQ(system.CreateSource(&sound, source, 10000), 0);
  EXPECT_EQ(system.GetSource(&sound, source), 0);
  EXPECT_EQ(system.LockSource(&sound), 0);
  EXPECT_EQ(system.UnlockSource(&sound), 0);
  system.SetSoundPrioritet(&sound, 5);
  EXPECT_EQ(source, 77u);
  EXPECT_TRUE(system.Sources.empty());
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(SourcePool, ASoundThatNeverPlayedHasNoRecord) {
  CSound sound;
  Load(sound, shortTone);
  StderrCapture capture;
  {
    SourceLock lock(system);
    unsigned int source = 77;
    EXPECT_EQ(system.GetSourceState(&sound), SOURCE_NONE);
    EXPECT_EQ(system.GetSource(&sound, source), 0);
    EXPECT_EQ(source, 77u);
    EXPECT_EQ(system.LockSource(&sound), 0);
    EXPECT_EQ(system.UnlockSource(&sound), 1);
    system.SetSoundPrioritet(&sound, 5);
  }
  EXPECT_EQ(sound.IsState(), SOURCE_STOPPED);
  EXPECT_TRUE(system.Sources.empty());
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(SourcePool, ASoundThatPlaysAgainKeepsItsSourceAndItsSettings) {
  CSound sound;
  PlayToEnd(sound);
  const ALuint first = SourceOf(sound);
  ASSERT_NE(first, 0u);
  const int buffer = SourceI(first, AL_BUFFER);
  // A setting the library never makes on a sound that is not positional:
  // only the same OpenAL source can still carry it.
  alSourcef(first, AL_PITCH, 0.75f);

  {
    // A stopped record still marked as streaming: asking again clears the
    // mark and stores the new priority without touching the source.
    SourceLock lock(system);
    system.Sources[0].Locked = 1;
    unsigned int source = 0;
    EXPECT_EQ(system.CreateSource(&sound, source, 42), 1);
    EXPECT_EQ(source, first);
    EXPECT_EQ(system.Sources[0].Locked, 0);
    EXPECT_EQ(system.Sources[0].Prioritet, 42);
  }

  ASSERT_EQ(sound.Play(7, 0.0f), 1);
  EXPECT_EQ(SourceOf(sound), first);
  ASSERT_EQ(system.Sources.size(), 1u);
  EXPECT_EQ(system.Sources[0].Prioritet, 7);
  EXPECT_EQ(SourceF(first, AL_PITCH), 0.75f);
  EXPECT_EQ(SourceI(first, AL_BUFFER), buffer);
  EXPECT_EQ(SourceI(first, AL_SOURCE_STATE), AL_PLAYING);
}

// Three stopped records with priorities 5, 10000 and 10000: whatever the
// asking sound's priority, the first of the least important ones is taken
// over, its OpenAL source replaced by a fresh one, and nothing is appended.
TEST_F(SourcePool, TheLeastImportantStoppedSourceIsTakenOverWithAFreshSource) {
  const std::wstring otherTone = MakeTone("other.wav", 2.0, 880.0);
  // Each case starts on an empty pool of its own system, and one system
  // runs at a time: the fixture's goes first.
  system.Release();
  system.Release();
  for (const int asking : {1, 10000, 20000}) {
    SCOPED_TRACE(asking);
    TestSystem local;
    ASSERT_EQ(local.Init(2), 1);
    CSound sounds[3];
    for (CSound& sound : sounds) {
      ASSERT_EQ(local.LoadSound(shortTone.c_str(), &sound, 0, 0), 1);
      ASSERT_EQ(sound.Play(0.0f), 1);
    }
    for (CSound& sound : sounds) {
      ASSERT_TRUE(WaitFor([&] { return sound.IsState() == SOURCE_STOPPED; }, std::chrono::seconds(3)));
    }
    sounds[0].SetPrioritet(5);
    std::vector<ALuint> before;
    {
      SourceLock lock(local);
      ASSERT_EQ(local.Sources.size(), 3u);
      for (const olmsound::SSourceRecord& record : local.Sources) {
        before.push_back(record.Source);
        alSourcef(record.Source, AL_PITCH, 0.5f);  // marks the old sources
      }
      EXPECT_EQ(local.Sources[0].Prioritet, 5);
      local.Sources[1].Frozen = 1;
    }

    CSound fresh;
    ASSERT_EQ(local.LoadSound(otherTone.c_str(), &fresh, 0, 0), 1);
    StderrCapture capture;
    ASSERT_EQ(fresh.Play(asking, 0.0f), 1);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

    unsigned int otherBuffer = 0;
    ASSERT_EQ(local.GetSoundBufferAL(local.FindSoundBuffer(otherTone.c_str()), otherBuffer), 1);
    SourceLock lock(local);
    ASSERT_EQ(local.Sources.size(), 3u);
    const olmsound::SSourceRecord& taken = local.Sources[1];
    EXPECT_EQ(taken.Sound, &fresh);
    EXPECT_EQ(taken.Prioritet, asking);
    EXPECT_EQ(taken.Locked, 0);
    EXPECT_EQ(taken.Frozen, 1);
    EXPECT_EQ(local.Sources[0].Sound, &sounds[0]);
    EXPECT_EQ(local.Sources[0].Source, before[0]);
    EXPECT_EQ(local.Sources[2].Sound, &sounds[2]);
    EXPECT_EQ(local.Sources[2].Source, before[2]);
    // OpenAL may hand the freed name out again; a fresh source shows in its
    // settings, back at their defaults, and in the buffer attached anew.
    EXPECT_EQ(SourceF(taken.Source, AL_PITCH), 1.0f);
    EXPECT_EQ(SourceI(taken.Source, AL_BUFFER), static_cast<int>(otherBuffer));
    EXPECT_EQ(SourceI(taken.Source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(local.GetSourceState(&sounds[1]), SOURCE_NONE);
  }
}

TEST_F(SourcePool, AStoppedSourceMarkedAsStreamingCountsAsPlayingAndIsNotTakenOver) {
  CSound held;
  PlayToEnd(held);
  const ALuint source = SourceOf(held);
  {
    SourceLock lock(system);
    ASSERT_EQ(system.LockSource(&held), 1);
    EXPECT_EQ(system.GetSourceState(&held), SOURCE_PLAYING);
  }
  EXPECT_EQ(held.IsState(), SOURCE_PLAYING);

  CSound other;
  Load(other, shortTone);
  ASSERT_EQ(other.Play(0.0f), 1);
  SourceLock lock(system);
  ASSERT_EQ(system.Sources.size(), 2u);
  EXPECT_EQ(system.Sources[0].Sound, &held);
  EXPECT_EQ(system.Sources[0].Source, source);
  EXPECT_EQ(system.Sources[1].Sound, &other);
  EXPECT_EQ(system.UnlockSource(&held), 1);
  EXPECT_EQ(system.GetSourceState(&held), SOURCE_STOPPED);
}

// A record whose OpenAL source was deleted behind the pool's back leaves the
// pool at the first operation that meets it as the sound's record.
TEST_F(SourcePool, ARecordWithADeletedSourceIsErasedWhereverItIsMet) {
  struct Case {
    const char* Name;
    std::function<int(TestSystem&, CSound& owner, CSound& other)> Call;
    int Result;
    const CSound* Holder;  // who holds the one record left, if any
    Texts Reports;
  };
  CSound owner;
  CSound other;
  unsigned int source = 0;
  const Case cases[] = {
      {"GetSource", [&](TestSystem& s, CSound& o, CSound&) { return s.GetSource(&o, source); }, 0, nullptr,
       {"No valid source."}},
      {"LockSource", [](TestSystem& s, CSound& o, CSound&) { return s.LockSource(&o); }, 0, nullptr,
       {"No valid source."}},
      {"UnlockSource", [](TestSystem& s, CSound& o, CSound&) { return s.UnlockSource(&o); }, 0, nullptr,
       {"No valid source."}},
      {"GetSourceState", [](TestSystem& s, CSound& o, CSound&) { return static_cast<int>(s.GetSourceState(&o)); },
       SOURCE_NONE, nullptr, {}},
      {"CreateSource by its owner", [&](TestSystem& s, CSound& o, CSound&) { return s.CreateSource(&o, source, 10000); },
       1, &owner, {"No valid source."}},
      {"CreateSource by another", [&](TestSystem& s, CSound&, CSound& x) { return s.CreateSource(&x, source, 10000); },
       1, &other, {"No valid source."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SourceLock lock(system);
    system.Sources.clear();
    unsigned int made = 0;
    ASSERT_EQ(system.CreateSource(&owner, made, 10000), 1);
    alDeleteSources(1, &made);
    StderrCapture capture;
    EXPECT_EQ(c.Call(system, owner, other), c.Result);
    const auto reports = ParseReports(capture.text());
    Texts texts;
    for (const auto& report : reports) {
      texts.push_back(report.Text);
      EXPECT_EQ(report.Level, "ERROR");
    }
    EXPECT_EQ(texts, c.Reports);
    if (c.Holder == nullptr) {
      EXPECT_TRUE(system.Sources.empty());
    } else {
      ASSERT_EQ(system.Sources.size(), 1u);
      EXPECT_EQ(system.Sources[0].Sound, c.Holder);
      EXPECT_EQ(alIsSource(system.Sources[0].Source), AL_TRUE);
      EXPECT_EQ(system.Sources[0].Source, source);
    }
  }
  SourceLock lock(system);
  for (const olmsound::SSourceRecord& record : system.Sources) alDeleteSources(1, &record.Source);
  system.Sources.clear();
}

TEST_F(SourcePool, ARecordFreedByReleaseIsTakenOverBeforeANewSourceIsMade) {
  CSound playing;
  CSound released;
  Load(playing, longTone);
  Load(released, longTone);
  ASSERT_EQ(playing.Play(0.0f), 1);
  ASSERT_EQ(released.Play(0.0f), 1);
  const ALuint freedSource = SourceOf(released);
  released.Release();
  {
    SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 2u);
    EXPECT_EQ(system.Sources[1].Sound, nullptr);
    EXPECT_EQ(system.Sources[1].Prioritet, 1000);
    EXPECT_EQ(system.Sources[1].Source, freedSource);
    EXPECT_EQ(SourceI(freedSource, AL_SOURCE_STATE), AL_STOPPED);
  }

  CSound next;
  Load(next, shortTone);
  ASSERT_EQ(next.Play(0.0f), 1);
  SourceLock lock(system);
  ASSERT_EQ(system.Sources.size(), 2u);
  EXPECT_EQ(system.Sources[0].Sound, &playing);
  EXPECT_EQ(system.Sources[1].Sound, &next);
  EXPECT_EQ(system.Sources[1].Prioritet, 10000);
}

// With the device limited to three sources, all three busy at priority
// 10000: an equal sound is refused, a more important one (a lower number)
// takes the first source of the least important holder, who is not told.
TEST(SourcePoolFullDevice, RefusesAnEqualSoundAndGivesAMoreImportantOneTheLeastImportantSource) {
  olmtest::WriteAlsoftConf(3);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring file = MakeTone("long.wav", 6.0);
  CSound holders[3];
  for (CSound& sound : holders) {
    ASSERT_EQ(system.LoadSound(file.c_str(), &sound, 0, 0), 1);
    ASSERT_EQ(sound.Play(0.0f), 1);
  }
  std::vector<ALuint> before;
  for (const olmsound::SSourceRecord& record : system.Sources) before.push_back(record.Source);
  ASSERT_EQ(before.size(), 3u);

  CSound equal;
  ASSERT_EQ(system.LoadSound(file.c_str(), &equal, 0, 0), 1);
  {
    StderrCapture capture;
    EXPECT_EQ(equal.Play(10000, 0.0f), 0);
    const auto reports = ParseReports(capture.text());
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& report : reports) got.emplace_back(report.Level, report.Text);
    std::string narrow(file.begin(), file.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"ERROR", "Out of Memory"},
                                                                      {"ERROR", "alGenSources"},
                                                                      {"INFO", "No create new source."},
                                                                      {"ERROR", "1 Sound = " + narrow},
                                                                      {"INFO", "No find free source."}}))
        << capture.text();
  }
  EXPECT_EQ(equal.IsState(), SOURCE_STOPPED);
  ASSERT_EQ(system.Sources.size(), 3u);

  holders[1].SetPrioritet(20000);
  holders[2].SetPrioritet(20000);
  const ALuint lostSource = before[1];
  alSourcef(lostSource, AL_PITCH, 0.5f);  // marks the old source

  CSound important;
  ASSERT_EQ(system.LoadSound(file.c_str(), &important, 0, 0), 1);
  {
    StderrCapture capture;
    EXPECT_EQ(important.Play(500, 0.0f), 1);
    EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Out of Memory", "alGenSources", "No create new source."}));
  }
  {
    SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 3u);
    EXPECT_EQ(system.Sources[0].Sound, &holders[0]);
    EXPECT_EQ(system.Sources[1].Sound, &important);
    EXPECT_EQ(system.Sources[1].Prioritet, 500);
    EXPECT_EQ(system.Sources[2].Sound, &holders[2]);
    const ALuint taken = system.Sources[1].Source;
    EXPECT_EQ(SourceF(taken, AL_PITCH), 1.0f);
    EXPECT_EQ(SourceI(taken, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(SourceI(system.Sources[0].Source, AL_SOURCE_STATE), AL_PLAYING);
    EXPECT_EQ(SourceI(system.Sources[2].Source, AL_SOURCE_STATE), AL_PLAYING);

    // The loser is not told; from now on the pool does not know it.
    unsigned int source = 0;
    EXPECT_EQ(system.GetSource(&holders[1], source), 0);
    EXPECT_EQ(system.GetSourceState(&holders[1]), SOURCE_NONE);
    EXPECT_EQ(system.UnlockSource(&holders[1]), 1);
  }
  EXPECT_EQ(holders[1].IsState(), SOURCE_STOPPED);
}

// The record chosen as the priority candidate is erased when its state then
// cannot be read; the candidate before it must stand, not whatever record
// moves into its position.
TEST(SourcePoolFullDevice, ACandidateWhoseStateCannotBeReadGivesWayToThePreviousOne) {
  olmtest::WriteAlsoftConf(3);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring file = MakeTone("long.wav", 6.0);
  CSound first;
  CSound unreadable;
  CSound third;
  const std::pair<CSound*, int> holders[] = {{&first, 20000}, {&unreadable, 30000}, {&third, 10000}};
  for (const auto& [sound, prioritet] : holders) {
    ASSERT_EQ(system.LoadSound(file.c_str(), sound, 0, 0), 1);
    ASSERT_EQ(sound->Play(prioritet, 0.0f), 1);
  }
  ASSERT_EQ(system.Sources.size(), 3u);
  const ALuint orphan = system.Sources[1].Source;

  CSound important;
  ASSERT_EQ(system.LoadSound(file.c_str(), &important, 0, 0), 1);
  StderrCapture capture;
  g_UnreadableSource = orphan;
  const int played = important.Play(500, 0.0f);
  g_UnreadableSource = 0;
  EXPECT_EQ(played, 1);
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Invalid Enum", "alGetSourcei", "Invalid Enum", "Get source state.",
                                                "Out of Memory", "alGenSources", "No create new source."}));
  // The checked call is reported from the pool's own code, beside its
  // caller's report, not from the checker's file.
  const auto reports = ParseReports(capture.text());
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[1].File, reports[3].File);
  EXPECT_EQ(reports[0].Line, reports[1].Line);
  EXPECT_EQ(reports[4].Line, reports[5].Line);
  {
    SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 2u);
    EXPECT_EQ(system.Sources[0].Sound, &important);
    EXPECT_EQ(system.Sources[0].Prioritet, 500);
    EXPECT_EQ(system.Sources[1].Sound, &third);
    EXPECT_EQ(system.Sources[1].Prioritet, 10000);
  }
  // The erased record's source is the pool's no longer; nobody else frees it.
  alSourceStop(orphan);
  alDeleteSources(1, &orphan);
}

// When generating the replacement of a taken-over source fails, the old
// source is already deleted: its record must leave the pool with it.
TEST_F(SourcePool, ARegenerationThatFailsErasesTheRecord) {
  struct Case {
    const char* Name;
    bool Stopped;  // the record's sound played to its end, else it still plays
    int FailedGens;
    Texts Reports;
  };
  const Case cases[] = {
      {"stopped", true, 1, {"Invalid Value", "alGenSources", "No create new source stop.", "No find free source."}},
      {"priority",
       false,
       2,
       {"Invalid Value", "alGenSources", "No create new source.", "Invalid Value", "alGenSources",
        "No create new source prioritet.", "No find free source."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CSound holder;
    if (c.Stopped) {
      PlayToEnd(holder);
    } else {
      Load(holder, longTone);
      ASSERT_EQ(holder.Play(20000, 0.0f), 1);
    }
    const ALuint old = SourceOf(holder);
    ASSERT_NE(old, 0u);
    CSound asking;
    Load(asking, shortTone);
    StderrCapture capture;
    g_FailGenSources = c.FailedGens;
    EXPECT_EQ(asking.Play(500, 0.0f), 0);
    g_FailGenSources = 0;
    EXPECT_EQ(ReportTexts(capture.text()), c.Reports);
    SourceLock lock(system);
    EXPECT_TRUE(system.Sources.empty());
    EXPECT_EQ(alIsSource(old), AL_FALSE);
  }
}

// Priorities are any int: a record of priority -1 or less is a candidate
// like any other, stopped whatever its priority, taken over from a playing
// sound only by a more important one.
TEST(SourcePoolFullDevice, ARecordOfNegativePriorityIsACandidateLikeAnyOther) {
  struct Case {
    const char* Name;
    int Holder;
    bool HolderStopped;
    int Asking;
    bool Taken;
  };
  const Case cases[] = {
      {"stopped at -1, asked for at -5", -1, true, -5, true},
      {"stopped at -5, asked for at 10000", -5, true, 10000, true},
      {"stopped at -1, asked for at -1", -1, true, -1, true},
      {"playing at -1, asked for at -5", -1, false, -5, true},
      {"playing at -1, asked for at -1", -1, false, -1, false},
      {"playing at -5, asked for at -1", -5, false, -1, false},
  };
  olmtest::WriteAlsoftConf(1);
  const std::wstring shortFile = MakeTone("short.wav", 0.1);
  const std::wstring longFile = MakeTone("long.wav", 6.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestSystem system;
    ASSERT_EQ(system.Init(2), 1);
    CSound held;
    ASSERT_EQ(system.LoadSound((c.HolderStopped ? shortFile : longFile).c_str(), &held, 0, 0), 1);
    ASSERT_EQ(held.Play(c.Holder, 0.0f), 1);
    if (c.HolderStopped) {
      ASSERT_TRUE(WaitFor([&] { return held.IsState() == SOURCE_STOPPED; }, std::chrono::seconds(3)));
    }
    CSound asking;
    ASSERT_EQ(system.LoadSound(longFile.c_str(), &asking, 0, 0), 1);
    StderrCapture capture;
    EXPECT_EQ(asking.Play(c.Asking, 0.0f), c.Taken ? 1 : 0);
    capture.stop();
    const Texts texts = ReportTexts(capture.text());
    if (!c.Taken) {
      ASSERT_GE(texts.size(), 2u) << capture.text();
      EXPECT_EQ(texts[texts.size() - 2].rfind("1 Sound = ", 0), 0u) << capture.text();
    }
    {
      SourceLock lock(system);
      ASSERT_EQ(system.Sources.size(), 1u);
      EXPECT_EQ(system.Sources[0].Sound, c.Taken ? &asking : &held);
      EXPECT_EQ(system.Sources[0].Prioritet, c.Taken ? c.Asking : c.Holder);
    }
    if (c.Taken) {
      EXPECT_EQ(asking.IsState(), SOURCE_PLAYING);
    }
  }
}

// A stream whose Play fails (a file with no samples, or one the decoder
// refuses) must leave no voice behind, neither while it stays loaded nor
// once it is released: on a device of two sources, three such sounds played
// and released and three kept leave both sources to sounds of the default
// priority. Played again, a failing stream fails again, never playing
// nothing with success.
TEST(SourcePoolFullDevice, AStreamWhosePlayFailsLeavesNoVoiceBehind) {
  olmtest::WriteAlsoftConf(2);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring good = MakeTone("long.wav", 6.0);
  olmtest::Samples nothing;
  const auto encoded = [&nothing](olmtest::Encoding encoding) {
    return [&nothing, encoding](const std::string& path) { return olmtest::WriteEncoded(path, nothing, encoding); };
  };
  struct Case {
    const char* Name;
    const char* File;
    std::function<bool(const std::string&)> Write;
    Texts LastReports;  // the play's last reports, {path} standing for the file's path
    bool DecoderRefuses = false;  // every read of the decoder fails
  };
  const Texts kEndsBeforeItsSound{"File {path}. The file ends before its sound data.", "Read block."};
  const Case cases[] = {
      {"Ogg Vorbis with no samples", "empty.ogg",
       [&nothing](const std::string& path) { return olmtest::WriteOgg(path, nothing); }, {"No sound data. File {path}."}},
      // libsndfile's formats say that the file ends before its sound.
      {"Ogg Opus with no samples", "empty.opus", encoded(olmtest::Encoding::kOpus), kEndsBeforeItsSound},
      {"FLAC of its header only", "header.flac", WriteHeaderOnlyFlac, kEndsBeforeItsSound},
      {"not Ogg", "text.ogg", [](const std::string& path) { return olmtest::WriteNotOgg(path); },
       {"Go to begin file."}},
      // No real file makes libvorbis fail read after read: the seam does.
      {"Ogg Vorbis the decoder refuses", "tone.ogg",
       [](const std::string& path) { return olmtest::WriteOgg(path, olmtest::MonoTone(0.5)); }, {"Read block."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto path = olmtest::TestDataDir() / c.File;
    ASSERT_TRUE(c.Write(path.string()));
    olmtest::FailOvReads(c.DecoderRefuses ? 1 << 30 : 0);
    const auto expectFailedPlay = [&](CSound& bad) {
      StderrCapture capture;
      EXPECT_EQ(bad.Play(0.0f), 1);
      EXPECT_EQ(bad.WaitForStart(), 0);
      capture.stop();
      const Texts texts = ReportTexts(capture.text());
      ASSERT_GE(texts.size(), c.LastReports.size()) << "a failed play said too little: " << capture.text();
      Texts expected = c.LastReports;
      for (std::string& text : expected) {
        if (const size_t at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path.string());
      }
      EXPECT_EQ(Texts(texts.end() - static_cast<long>(expected.size()), texts.end()), expected) << capture.text();
      EXPECT_NE(bad.IsState(), SOURCE_PLAYING);
    };
    for (int cycle = 0; cycle < 3; ++cycle) {
      CSound bad;
      ASSERT_EQ(system.LoadSound(path.wstring().c_str(), &bad, 1, 0), 1);
      expectFailedPlay(bad);
    }
    CSound kept[3];
    for (CSound& bad : kept) {
      ASSERT_EQ(system.LoadSound(path.wstring().c_str(), &bad, 1, 0), 1);
      expectFailedPlay(bad);
      expectFailedPlay(bad);
    }
    olmtest::FailOvReads(0);
    CSound players[2];
    for (CSound& player : players) {
      ASSERT_EQ(system.LoadSound(good.c_str(), &player, 0, 0), 1);
      EXPECT_EQ(player.Play(0.0f), 1);
      EXPECT_EQ(player.IsState(), SOURCE_PLAYING);
    }
  }
}

// A whole sound whose play fails keeps its unplayed source while it stays
// loaded; released, that source is the pool's again, although OpenAL's stop
// leaves it initial.
TEST(SourcePoolFullDevice, AnUnplayedSourceFreedByReleaseIsReused) {
  olmtest::WriteAlsoftConf(1);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring broken = MakeTone("broken.wav", 0.5);
  const std::wstring good = MakeTone("good.wav", 6.0, 660.0);
  CSound failing;
  ASSERT_EQ(system.LoadSound(broken.c_str(), &failing, 0, 0), 1);
  {
    unsigned int buffer = 0;
    ASSERT_EQ(system.GetSoundBufferAL(system.FindSoundBuffer(broken.c_str()), buffer), 1);
    alDeleteBuffers(1, &buffer);  // behind the registry's back
    StderrCapture quiet;
    ASSERT_EQ(failing.Play(0.0f), 0);
  }
  ASSERT_EQ(StateOfFirstRecord(system), AL_INITIAL);
  {
    StderrCapture quiet;
    failing.Release();
  }
  ASSERT_EQ(StateOfFirstRecord(system), AL_INITIAL);
  CSound next;
  ASSERT_EQ(system.LoadSound(good.c_str(), &next, 0, 0), 1);
  EXPECT_EQ(next.Play(0.0f), 1);
  SourceLock lock(system);
  ASSERT_EQ(system.Sources.size(), 1u);
  EXPECT_EQ(system.Sources[0].Sound, &next);
}

// A one-shot whose play fails gives its voice back at once: on a device of
// two sources, shots of a sound whose buffer is gone leave both sources to
// a sound of the same priority, while the failing sound stays loaded.
TEST(SourcePoolFullDevice, AOneShotWhosePlayFailsLeavesNoVoiceBehind) {
  olmtest::WriteAlsoftConf(2);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring broken = MakeTone("broken.wav", 0.5);
  const std::wstring good = MakeTone("good.wav", 6.0, 660.0);
  CSound failing;
  ASSERT_EQ(system.LoadSound(broken.c_str(), &failing, 0, 0), 1);
  unsigned int buffer = 0;
  ASSERT_EQ(system.GetSoundBufferAL(system.FindSoundBuffer(broken.c_str()), buffer), 1);
  alDeleteBuffers(1, &buffer);  // behind the registry's back
  for (int shot = 0; shot < 4; ++shot) {
    StderrCapture capture;
    EXPECT_EQ(failing.PlayOneShot(1.0f), 0);
    capture.stop();
    const Texts texts = ReportTexts(capture.text());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Invalid sound buffer.") << capture.text();
  }
  CSound first;
  CSound second;
  ASSERT_EQ(system.LoadSound(good.c_str(), &first, 0, 0), 1);
  ASSERT_EQ(system.LoadSound(good.c_str(), &second, 0, 0), 1);
  EXPECT_EQ(first.Play(0.0f), 1);
  EXPECT_EQ(second.Play(0.0f), 1) << "a failed shot kept a voice";
  StderrCapture quiet;
  failing.Release();
}

// A fading sound whose source is taken over is not told; its next update
// pass finds no source, ends the fade and leaves the new holder's source
// alone.
TEST(SourcePoolFullDevice, AFadingSoundThatLosesItsSourceLeavesTheUpdateListAndTheNewHolderAlone) {
  olmtest::WriteAlsoftConf(1);
  TestSystem system;
  ASSERT_EQ(system.Init(2), 1);
  const std::wstring file = MakeTone("long.wav", 6.0);
  CSound fading;
  ASSERT_EQ(system.LoadSound(file.c_str(), &fading, 0, 0), 1);
  ASSERT_EQ(fading.Play(2.0f), 1);
  CSound important;
  ASSERT_EQ(system.LoadSound(file.c_str(), &important, 0, 0), 1);
  ASSERT_EQ(important.Play(500, 0.0f), 1);
  const auto onList = [&] {
    EXPECT_EQ(system.LockUpdateSound(INFINITE), 1);
    const bool found = !system.UpdateSounds.empty();
    system.UnlockUpdateSound();
    return found;
  };
  olmtest::CountMutexWaits(system.MutexUpdateSound);
  ASSERT_TRUE(WaitFor([&] { return !onList(); }, std::chrono::seconds(2)));
  // Two more passes after the one that dropped it: neither may touch the
  // new holder's source.
  const int dropped = olmtest::CountedMutexWaits().Taken;
  ASSERT_TRUE(WaitFor([&] { return olmtest::CountedMutexWaits().Taken >= dropped + 2; }, std::chrono::seconds(3)));
  SourceLock lock(system);
  ASSERT_EQ(system.Sources.size(), 1u);
  EXPECT_EQ(system.Sources[0].Sound, &important);
  EXPECT_EQ(SourceF(system.Sources[0].Source, AL_GAIN), 1.0f);
  EXPECT_EQ(system.GetSourceState(&fading), SOURCE_NONE);
}

// A sound remembers where its record stood; records move when one before
// them goes, and a remembered place may then hold another sound's record or
// nothing. Every lookup must still find the sound's own record, or none.
TEST_F(SourcePool, EverySoundFindsItsOwnRecordAfterRecordsMoveOrGo) {
  CSound sounds[4];
  unsigned int made[4] = {};
  SourceLock lock(system);
  system.Sources.clear();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(system.CreateSource(&sounds[i], made[i], 10000), 1);
  auto expectOwn = [&](int i, ALuint expected) {
    SCOPED_TRACE(i);
    unsigned int source = 0;
    EXPECT_EQ(system.GetSource(&sounds[i], source), expected != 0 ? 1 : 0);
    if (expected != 0) {
      EXPECT_EQ(source, expected);
    }
  };
  for (int i = 0; i < 4; ++i) expectOwn(i, made[i]);

  // The first record goes: the others move down by one.
  alDeleteSources(1, &made[0]);
  {
    StderrCapture capture;
    expectOwn(0, 0);
  }
  for (int i = 1; i < 4; ++i) expectOwn(i, made[i]);
  // Records change places: each remembered place now holds another's.
  std::swap(system.Sources[0], system.Sources[2]);
  for (int i = 1; i < 4; ++i) expectOwn(i, made[i]);
  // A sound whose record went finds none, though its place holds a record.
  const ALuint last = made[3];
  system.Sources.erase(system.Sources.begin());  // sound 3's record, after the swap
  expectOwn(3, 0);
  EXPECT_EQ(system.GetSourceState(&sounds[3]), SOURCE_NONE);
  expectOwn(1, made[1]);
  expectOwn(2, made[2]);
  alDeleteSources(1, &last);
  for (const olmsound::SSourceRecord& record : system.Sources) alDeleteSources(1, &record.Source);
  system.Sources.clear();
}

// The priority a sound holds its voice with is the one its record gives way
// by, whichever call set it last. A paused sound's Play used to keep the
// record at the old priority while the sound took the new one.
TEST_F(SourcePool, TheRecordHoldsTheVoiceWithTheSoundsOwnPriority) {
  struct Case {
    const char* what;
    std::function<void(CSound&)> call;
    int prioritet;
  };
  const Case cases[] = {
      {"Play on a stopped sound", [](CSound& s) { s.Stop(0.0f); ASSERT_EQ(s.Play(11, 0.0f), 1); }, 11},
      {"Play on a playing sound", [](CSound& s) { ASSERT_EQ(s.Play(12, 0.0f), 1); }, 12},
      {"Play on a paused sound", [](CSound& s) { ASSERT_EQ(s.Pause(), 1); ASSERT_EQ(s.Play(13, 0.0f), 1); }, 13},
      {"PlayLoop on a paused sound", [](CSound& s) { ASSERT_EQ(s.Pause(), 1); ASSERT_EQ(s.PlayLoop(14, 0.0f), 1); },
       14},
      {"SetPrioritet on a playing sound", [](CSound& s) { s.SetPrioritet(15); }, 15},
  };
  struct ProbedSound : CSound {
    int Held() const { return Prioritet; }
  };
  ProbedSound sound;
  Load(sound, longTone);
  ASSERT_EQ(sound.Play(10, 0.0f), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call(sound);
    EXPECT_EQ(sound.Held(), c.prioritet);
    SourceLock lock(system);
    ASSERT_EQ(system.Sources.size(), 1u);
    EXPECT_EQ(system.Sources[0].Prioritet, c.prioritet);
  }
}
