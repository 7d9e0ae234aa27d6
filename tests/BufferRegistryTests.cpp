// The buffer registry of CSoundSystem: one shared whole-file buffer per path,
// counted by the sounds that use it, found by path without regard to case,
// released by the last user and its ID handed out again, most recent first.
// Counts are observed through what DeleteSoundBuffer, the ID lists and
// OpenAL itself say, since the buffer objects are internal.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "TestUtil.h"
#include "VorbisSeam.h"

namespace fs = std::filesystem;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using Texts = std::vector<std::string>;
using Ids = std::vector<int>;

namespace {

class TestSound : public olmsound::CSound {
 public:
  using CSound::BufferIndex;
};

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = olmtest::TestDataDir();
    ASSERT_EQ(System.Init(2), 1);
    ASSERT_EQ(System.AddPath(Dir.wstring().c_str()), 1);
  }

  // A small WAV of its own for each name; its full path.
  std::wstring File(const std::string& name) {
    olmtest::Tone tone;
    tone.seconds = 0.05;
    const fs::path path = Dir / name;
    EXPECT_TRUE(olmtest::WriteWav(path.string(), tone)) << path;
    return path.wstring();
  }

  unsigned int ALBuffer(int index) {
    unsigned int buffer = 0;
    EXPECT_EQ(System.GetSoundBufferAL(index, buffer), 1) << index;
    return buffer;
  }

  fs::path Dir;
  olmtest::TestSystem System;
};

}  // namespace

TEST(RegistryBeforeInit, EveryCallGivesItsNeutralValueWithoutAReport) {
  const fs::path path = olmtest::TestDataDir() / "tone.wav";
  ASSERT_TRUE(olmtest::WriteWav(path.string(), olmtest::Tone{}));
  olmtest::TestSystem system;
  StderrCapture capture;
  EXPECT_EQ(system.AddSoundBuffer(path.wstring().c_str()), -1);
  EXPECT_EQ(system.FindSoundBuffer(path.wstring().c_str()), -1);
  EXPECT_EQ(system.DeleteSoundBuffer(0), 1);
  unsigned int buffer = 777;
  EXPECT_EQ(system.GetSoundBufferAL(0, buffer), 0);
  EXPECT_EQ(buffer, 777u);
  EXPECT_EQ(std::wstring(system.GetFileName(0)), L"");
  EXPECT_TRUE(system.SoundBuffers.empty());
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(RegistryTest, SoundsOfOneFileShareOneBufferUntilTheLastLetsGo) {
  const std::wstring path = File("tone.wav");
  TestSound first;
  TestSound second;
  StderrCapture capture;
  ASSERT_EQ(System.LoadSound(L"tone.wav", &first, 0, 0), 1);
  ASSERT_EQ(System.LoadSound(L"tone.wav", &second, 0, 0), 1);
  EXPECT_EQ(first.BufferIndex, 0);
  EXPECT_EQ(second.BufferIndex, 0);
  EXPECT_EQ(System.SoundBuffers.size(), 1u);
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  const unsigned int buffer = ALBuffer(0);

  // One user left: the buffer stays loaded and playable.
  first.Release();
  EXPECT_EQ(first.BufferIndex, -1);
  EXPECT_EQ(alIsBuffer(buffer), AL_TRUE);
  EXPECT_EQ(ALBuffer(0), buffer);
  EXPECT_EQ(std::wstring(second.GetFileName()), path);
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_TRUE(System.FreeBufferIDs.empty());
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();

  second.Release();
  EXPECT_EQ(alIsBuffer(buffer), AL_FALSE);
  EXPECT_TRUE(System.UsedBufferIDs.empty());
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  EXPECT_EQ(System.FindSoundBuffer(path.c_str()), -1);
  // Released: its count is 0 and stays there.
  EXPECT_EQ(System.DeleteSoundBuffer(0), 0);
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(RegistryTest, EachSharerHoldsItsOwnReference) {
  // Three sounds, one buffer: it lasts exactly three deletes.
  File("tone.wav");
  TestSound sounds[3];
  for (TestSound& s : sounds) ASSERT_EQ(System.LoadSound(L"tone.wav", &s, 0, 0), 1);
  const unsigned int buffer = ALBuffer(0);
  EXPECT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(alIsBuffer(buffer), AL_TRUE);
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(alIsBuffer(buffer), AL_FALSE);
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  EXPECT_EQ(System.DeleteSoundBuffer(0), 0);
  // The sounds' own references are gone too; their release must say so.
  StderrCapture capture;
  for (TestSound& s : sounds) s.Release();
  EXPECT_EQ(ReportTexts(capture.text()), Texts(3, "Delete sound buffer."));
}

TEST_F(RegistryTest, ReleasedIDsAreHandedOutAgainMostRecentlyFreedFirst) {
  const std::wstring a = File("a.wav"), b = File("b.wav"), c = File("c.wav");
  const std::wstring d = File("d.wav"), e = File("e.wav"), f = File("f.wav");
  ASSERT_EQ(System.AddSoundBuffer(a.c_str()), 0);
  ASSERT_EQ(System.AddSoundBuffer(b.c_str()), 1);
  ASSERT_EQ(System.AddSoundBuffer(c.c_str()), 2);
  ASSERT_EQ(System.DeleteSoundBuffer(1), 1);
  ASSERT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(System.FreeBufferIDs, (Ids{1, 0}));
  EXPECT_EQ(System.UsedBufferIDs, Ids{2});

  EXPECT_EQ(System.AddSoundBuffer(d.c_str()), 0);
  EXPECT_EQ(System.AddSoundBuffer(e.c_str()), 1);
  EXPECT_EQ(System.AddSoundBuffer(f.c_str()), 3);
  EXPECT_EQ(System.SoundBuffers.size(), 4u);
  EXPECT_TRUE(System.FreeBufferIDs.empty());
  EXPECT_EQ(System.UsedBufferIDs, (Ids{2, 0, 1, 3}));
  EXPECT_EQ(std::wstring(System.GetFileName(0)), d);
  EXPECT_EQ(std::wstring(System.GetFileName(1)), e);
  EXPECT_EQ(System.FindSoundBuffer(a.c_str()), -1);
  EXPECT_EQ(System.FindSoundBuffer(e.c_str()), 1);
  // A reloaded slot has a live buffer again.
  EXPECT_EQ(alIsBuffer(ALBuffer(0)), AL_TRUE);
}

TEST_F(RegistryTest, LookupMatchesWholePathsOfOneFileInRegistrationOrder) {
  const std::wstring path = File("Tone.wav");
  const std::wstring other = File("other.wav");
  // Another name of the same file, differing only in case.
  const std::wstring link = (Dir / "TONE.wav").wstring();
  fs::create_hard_link(path, link);
  EXPECT_EQ(System.FindSoundBuffer(path.c_str()), -1);
  ASSERT_EQ(System.AddSoundBuffer(other.c_str()), 0);
  ASSERT_EQ(System.AddSoundBuffer(path.c_str()), 1);
  StderrCapture capture;
  EXPECT_EQ(System.FindSoundBuffer(path.c_str()), 1);
  EXPECT_EQ(System.FindSoundBuffer(link.c_str()), 1);
  EXPECT_EQ(System.FindSoundBuffer(Upper(path).c_str()), -1) << "a name of no file";
  EXPECT_EQ(System.FindSoundBuffer(path.substr(0, path.size() - 1).c_str()), -1);
  EXPECT_EQ(System.FindSoundBuffer((path + L"x").c_str()), -1);
  EXPECT_EQ(System.FindSoundBuffer(L"Tone.wav"), -1);

  // Slot 0 reloaded with the same file: both slots hold it, and the one
  // registered first is found although its index is higher.
  ASSERT_EQ(System.DeleteSoundBuffer(0), 1);
  ASSERT_EQ(System.AddSoundBuffer(path.c_str()), 0);
  EXPECT_EQ(System.UsedBufferIDs, (Ids{1, 0}));
  EXPECT_EQ(System.FindSoundBuffer(link.c_str()), 1);
  ASSERT_EQ(System.DeleteSoundBuffer(1), 1);
  EXPECT_EQ(System.FindSoundBuffer(path.c_str()), 0);
  ASSERT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(System.FindSoundBuffer(path.c_str()), -1);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// Two files whose names differ only in case are two sounds on Linux.
TEST_F(RegistryTest, FilesWhoseNamesDifferOnlyInCaseGetBuffersOfTheirOwn) {
  const std::wstring lower = File("shot.wav");
  const std::wstring upper = File("Shot.wav");
  TestSound first;
  TestSound second;
  ASSERT_EQ(System.LoadSound(lower.c_str(), &first, 0, 0), 1);
  ASSERT_EQ(System.LoadSound(upper.c_str(), &second, 0, 0), 1);
  EXPECT_EQ(System.UsedBufferIDs.size(), 2u);
  EXPECT_STREQ(first.GetFileName(), lower.c_str());
  EXPECT_STREQ(second.GetFileName(), upper.c_str());
}

// A name written for the Windows build is the same file as its '/' form.
TEST_F(RegistryTest, BackslashAndSlashNamesOfOneFileShareItsBuffer) {
  fs::create_directories(Dir / "sfx");
  olmtest::Tone tone;
  ASSERT_TRUE(olmtest::WriteWav((Dir / "sfx" / "shot.wav").string(), tone));
  TestSound slash;
  TestSound backslash;
  ASSERT_EQ(System.LoadSound((Dir.wstring() + L"/sfx/shot.wav").c_str(), &slash, 0, 0), 1);
  ASSERT_EQ(System.LoadSound((Dir.wstring() + L"\\sfx\\shot.wav").c_str(), &backslash, 0, 0), 1);
  EXPECT_EQ(System.UsedBufferIDs.size(), 1u);
}

TEST_F(RegistryTest, InvalidIDsAreRefusedAndReportedByTheGetters) {
  ASSERT_EQ(System.AddSoundBuffer(File("a.wav").c_str()), 0);
  ASSERT_EQ(System.AddSoundBuffer(File("b.wav").c_str()), 1);
  ASSERT_EQ(System.DeleteSoundBuffer(1), 1);
  for (const int index : {-1, 1, 2, 1000, -1000}) {
    SCOPED_TRACE(index);
    StderrCapture capture;
    EXPECT_EQ(System.DeleteSoundBuffer(index), 0);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    unsigned int buffer = 777;
    EXPECT_EQ(System.GetSoundBufferAL(index, buffer), 0);
    EXPECT_EQ(buffer, 777u);
    EXPECT_EQ(std::wstring(System.GetFileName(index)), L"");
    EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Invalid sound buffer ID.", "invalid sound buffer ID."}));
  }
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_EQ(System.FreeBufferIDs, Ids{1});
}

TEST_F(RegistryTest, AFailedLoadLeavesNoEntryAndAFailedReloadEmptiesItsSlotForGood) {
  const fs::path broken = Dir / "broken.ogg";
  ASSERT_TRUE(olmtest::WriteNotOgg(broken.string()));
  const Texts failed = {"File " + broken.string() + ". ov_open_callbacks.", "Load file " + broken.string(),
                        "No add sound buffer."};
  {
    StderrCapture capture;
    EXPECT_EQ(System.AddSoundBuffer(broken.wstring().c_str()), -1);
    EXPECT_EQ(ReportTexts(capture.text()), failed);
    EXPECT_TRUE(System.SoundBuffers.empty());
  }
  ASSERT_EQ(System.AddSoundBuffer(File("a.wav").c_str()), 0);
  ASSERT_EQ(System.DeleteSoundBuffer(0), 1);
  StderrCapture capture;
  EXPECT_EQ(System.AddSoundBuffer(broken.wstring().c_str()), -1);
  EXPECT_EQ(ReportTexts(capture.text()), failed);
  ASSERT_EQ(System.SoundBuffers.size(), 1u);
  EXPECT_EQ(System.SoundBuffers[0], nullptr);
  EXPECT_TRUE(System.FreeBufferIDs.empty());
  EXPECT_TRUE(System.UsedBufferIDs.empty());
  EXPECT_EQ(System.DeleteSoundBuffer(0), 0);
  // The empty slot is not handed out again.
  EXPECT_EQ(System.AddSoundBuffer(File("b.wav").c_str()), 1);
  EXPECT_EQ(System.UsedBufferIDs, Ids{1});
}

TEST_F(RegistryTest, ABufferDeletedBehindTheRegistrysBackIsReported) {
  const std::wstring path = File("a.wav");
  const std::string name = Dir.string() + "/a.wav";
  ASSERT_EQ(System.AddSoundBuffer(path.c_str()), 0);
  const unsigned int deleted = ALBuffer(0);
  alDeleteBuffers(1, &deleted);
  ASSERT_EQ(alGetError(), AL_NO_ERROR);
  StderrCapture capture;
  unsigned int buffer = 0;
  EXPECT_EQ(System.GetSoundBufferAL(0, buffer), 0);
  EXPECT_EQ(buffer, deleted);
  // The release cannot delete it again, says so, and still frees the slot.
  EXPECT_EQ(System.DeleteSoundBuffer(0), 1);
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"No valid sound buffer al. File " + name, "File " + name + ". No valid buffer."}));
}

TEST_F(RegistryTest, TeardownNamesAndFreesEveryBufferStillInUse) {
  const std::wstring a = File("a.wav");
  const std::wstring b = File("b.wav");
  const std::wstring c = File("c.wav");
  ASSERT_EQ(System.AddSoundBuffer(a.c_str()), 0);
  ASSERT_EQ(System.AddSoundBuffer(b.c_str()), 1);
  ASSERT_EQ(System.AddSoundBuffer(c.c_str()), 2);
  // Slot 1 released and slot 2 shared by two: only the users left are named.
  ASSERT_EQ(System.DeleteSoundBuffer(1), 1);
  TestSound sharer;
  ASSERT_EQ(System.LoadSound(L"c.wav", &sharer, 0, 0), 1);
  ASSERT_EQ(sharer.BufferIndex, 2);
  const std::string na = Dir.string() + "/a.wav";
  const std::string nc = Dir.string() + "/c.wav";

  // One Init counts once; the Release after that one tears down.
  ASSERT_EQ(System.Release(), 1);
  StderrCapture capture;
  EXPECT_EQ(System.Release(), 1);
  EXPECT_EQ(ReportTexts(capture.text()),
            (Texts{"Beg", "Thread", "No delete sound File " + na + ".", "CountRef != 0", "File " + na + ".",
                   "No delete sound File " + nc + ".", "CountRef != 0", "File " + nc + ".", "End"}));
  EXPECT_TRUE(System.SoundBuffers.empty());
  EXPECT_TRUE(System.UsedBufferIDs.empty());
  EXPECT_TRUE(System.FreeBufferIDs.empty());
  // The sound's index means nothing now; a fresh start numbers from 0.
  sharer.Release();
  ASSERT_EQ(System.Init(2), 1);
  EXPECT_EQ(System.AddSoundBuffer(b.c_str()), 0);
}

TEST_F(RegistryTest, LoadsGrowTheTableWhileAnotherThreadReadsIt) {
  // The update thread reads buffers and names while the game loads more;
  // the table may move as it grows. Run under ThreadSanitizer too.
  const std::wstring first = File("first.wav");
  ASSERT_EQ(System.AddSoundBuffer(first.c_str()), 0);
  const unsigned int buffer = ALBuffer(0);
  std::vector<std::wstring> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(File("n" + std::to_string(i) + ".wav"));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      unsigned int got = 0;
      if (System.GetSoundBufferAL(0, got) != 1 || got != buffer) ++wrong;
      if (std::wstring(System.GetFileName(0)) != first) ++wrong;
      if (System.FindSoundBuffer(first.c_str()) != 0) ++wrong;
      ++reads;
    }
  });
  StderrCapture capture;
  // Reads that never met a grown table would prove nothing: the reader is
  // running before the loads and reads again before each round's entries go.
  const bool reading = olmtest::WaitFor([&] { return reads.load() > 0; }, std::chrono::seconds(5));
  bool readGrown = reading;
  for (int round = 0; round < 2 && reading; ++round) {
    std::vector<int> ids;
    for (const std::wstring& p : paths) ids.push_back(System.AddSoundBuffer(p.c_str()));
    const int before = reads.load();
    readGrown = readGrown && olmtest::WaitFor([&] { return reads.load() > before; }, std::chrono::seconds(5));
    for (int id : ids) EXPECT_EQ(System.DeleteSoundBuffer(id), 1);
  }
  done = true;
  reader.join();
  ASSERT_TRUE(reading) << "the reader never read";
  EXPECT_TRUE(readGrown) << "the reader did not read the grown table";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(System.SoundBuffers.size(), 41u);
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(RegistryTest, ALoadDecodesWithoutHoldingTheRegistry) {
  // The update thread asks the registry for buffers every pass; a long
  // decode on the game's thread must not hold it up, nor other loads.
  const std::wstring first = File("first.wav");
  const std::wstring other = File("other.wav");
  const fs::path ogg = Dir / "long.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(ogg.string(), olmtest::Tone{}));
  ASSERT_EQ(System.AddSoundBuffer(first.c_str()), 0);
  const unsigned int buffer = ALBuffer(0);

  // No real file decodes slowly on demand: the seam holds the decode.
  olmtest::HoldNextOvRead();
  int loaded = -2;
  std::thread loader([&] { loaded = System.AddSoundBuffer(ogg.wstring().c_str()); });
  const bool entered = olmtest::WaitForHeldOvRead(std::chrono::seconds(10));
  std::future<bool> reader;
  std::future<int> otherLoad;
  if (entered) {
    reader = std::async(std::launch::async, [&] {
      unsigned int got = 0;
      return System.GetSoundBufferAL(0, got) == 1 && got == buffer && System.FindSoundBuffer(first.c_str()) == 0 &&
             std::wstring(System.GetFileName(0)) == first && System.DeleteSoundBuffer(0) == 1;
    });
    otherLoad = std::async(std::launch::async, [&] { return System.AddSoundBuffer(other.c_str()); });
  }
  // A registry held by the decode would keep these waiting until the gate
  // opens; 10 s is far beyond any scheduling delay.
  const bool readerDone = entered && reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool otherDone = entered && otherLoad.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  olmtest::ReleaseHeldOvRead();
  loader.join();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(readerDone);
  EXPECT_TRUE(otherDone);
  EXPECT_TRUE(reader.get());
  const int otherIndex = otherLoad.get();
  EXPECT_GE(otherIndex, 0);
  EXPECT_GE(loaded, 0);
  EXPECT_NE(loaded, otherIndex);
  EXPECT_EQ(std::wstring(System.GetFileName(loaded)), ogg.wstring());
}

// A second name of a file whose load is under way waits for it and shares
// its buffer, as the same name does: the Windows form of the name, and
// another name of the file that differs only in case.
TEST_F(RegistryTest, NamesOfOneFileLoadedAtOnceShareOneBuffer) {
  fs::create_directories(Dir / "sfx");
  const fs::path ogg = Dir / "sfx" / "long.ogg";
  ASSERT_TRUE(olmtest::WriteOgg(ogg.string(), olmtest::Tone{}));
  fs::create_hard_link(ogg, Dir / "sfx" / "LONG.ogg");
  const std::wstring names[] = {Dir.wstring() + L"\\sfx\\long.ogg", (Dir / "sfx" / "LONG.ogg").wstring()};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(fs::path(name).string());
    TestSound first;
    TestSound second;
    olmtest::HoldNextOvRead();
    std::future<int> firstLoad =
        std::async(std::launch::async, [&] { return System.LoadSound(ogg.wstring().c_str(), &first, 0, 0); });
    ASSERT_TRUE(olmtest::WaitForHeldOvRead(std::chrono::seconds(10)));
    std::future<int> secondLoad =
        std::async(std::launch::async, [&] { return System.LoadSound(name.c_str(), &second, 0, 0); });
    // A load that does not wait decodes a buffer of its own and is done
    // long before this; one that waits is let through after it.
    secondLoad.wait_for(std::chrono::milliseconds(500));
    olmtest::ReleaseHeldOvRead();
    ASSERT_EQ(firstLoad.get(), 1);
    ASSERT_EQ(secondLoad.get(), 1);
    EXPECT_EQ(System.UsedBufferIDs.size(), 1u);
    EXPECT_EQ(second.BufferIndex, first.BufferIndex);
    first.Release();
    second.Release();
    EXPECT_TRUE(System.UsedBufferIDs.empty());
  }
}
