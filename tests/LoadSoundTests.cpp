// CSoundSystem::LoadSound and the system's side of a sound's release: where
// the file is found (the host's file system, then the folders), whether it
// is streamed or decoded whole, what the sound is bound to afterwards, the
// open-stream count, the group clamp, and what a release gives back.

#include <gtest/gtest.h>

#include <AL/al.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Encoders.h"
#include "PlatformSeams.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "Watchdog.h"
#include "olmplatform/WideString.h"

namespace fs = std::filesystem;
using olmsound::CSoundBufferStream;
using olmsound::RET_READB_OK;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using olmtest::Tone;
using Texts = std::vector<std::string>;
using Ids = std::vector<int>;

namespace {

// The using-declarations make members that CSound keeps for derived classes public, so a test can
// read directly what a load bound: a buffer index, where -1 means none, or a stream, where null
// means none.
class TestSound : public olmsound::CSound {
 public:
  explicit TestSound(int group = 0) : CSound(group) {}
  using CSound::BufferIndex;
  using CSound::BufferStream;
  using CSound::SoundSystem;
  using CSound::VolumeGroup;
};

// DeleteSound is opened up so that a test can call it with a null pointer, which Release on a real
// sound cannot do.
class LoadSystem : public olmtest::TestSystem {
 public:
  using CSoundSystem::DeleteSound;
};

Tone MakeTone(double seconds, int channels = 1) {
  Tone tone;
  tone.seconds = seconds;
  tone.channels = channels;
  return tone;
}

int SizeOf(unsigned int buffer) {
  // A query that OpenAL refuses writes nothing, so the -1 stays and cannot match an expected size.
  int size = -1;
  alGetBufferi(buffer, AL_SIZE, &size);
  return size;
}

class LoadSoundTest : public ::testing::Test {
 protected:
  // The three groups set here are what the clamp test counts on. The disk folder is only
  // registered; Put creates it along with the first file written there.
  void SetUp() override {
    Dir = olmtest::TestDataDir();
    ASSERT_EQ(System.Init(3), 1);
    ASSERT_EQ(System.AddPath((Dir / "disk").wstring().c_str()), 1);
  }
  // The file system is registered globally and would outlast the test. In FileSystemLoadTest it is
  // a member of the fixture, so it has to be deregistered before the fixture is destroyed, or the
  // next load would go through a dead object.
  void TearDown() override { olmsound::ClearSoundGlobalFileSystem(); }

  // Writes a sound file below the search folder; its full path.
  fs::path Put(const std::string& name, const Tone& tone, const fs::path& folder = {}) {
    // An empty folder stands for the search folder. The name may carry a subfolder of its own, as
    // music/tone.ogg does, so the parent of the full path is created rather than just the folder.
    const fs::path path = (folder.empty() ? Dir / "disk" : folder) / name;
    fs::create_directories(path.parent_path());
    // The comparison is exact, so these three spellings alone give Ogg data. A name with another
    // casing, such as .oGG, would be written as a WAV.
    const bool ogg = path.extension() == ".ogg" || path.extension() == ".OGG" || path.extension() == ".Ogg";
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(ogg ? olmtest::WriteOgg(path.string(), tone) : olmtest::WriteWav(path.string(), tone)) << path;
    return path;
  }

  // What the sound plays: its whole-file buffer or its stream's first block.
  int FirstBlockSize(TestSound& sound) {
    // A short file fits into one block, so a streamed sound and a whole one of the same tone give
    // the same size and callers can compare both with one number. The stream is emptied and closed
    // again afterwards; -1 means that nothing could be read.
    if (sound.BufferStream != nullptr) {
      unsigned int buffer = 0;
      if (sound.BufferStream->ReadFreeBlock(buffer) != RET_READB_OK) return -1;
      const int size = SizeOf(buffer);
      sound.BufferStream->FreeBufferAll();
      sound.BufferStream->Close();
      return size;
    }
    unsigned int buffer = 0;
    return System.GetSoundBufferAL(sound.BufferIndex, buffer) == 1 ? SizeOf(buffer) : -1;
  }

  fs::path Dir;
  LoadSystem System;
};

}  // namespace

TEST(LoadSoundGate, NothingLoadsBeforeInitOrIntoANullSound) {
  // The file really exists, so the refusal below comes from the system not being initialised and
  // not from a failed search.
  const fs::path path = olmtest::TestDataDir() / "tone.wav";
  ASSERT_TRUE(olmtest::WriteWav(path.string(), MakeTone(0.1)));
  LoadSystem system;
  TestSound sound;
  {
    // The inner scope ends this capture before the second one starts. Before Init both calls are
    // silent, and deleting a null sound even counts as success; after Init the same call returns 0
    // and reports.
    StderrCapture capture;
    EXPECT_EQ(system.LoadSound(path.wstring().c_str(), &sound, 0, 0), 0);
    EXPECT_EQ(system.DeleteSound(nullptr), 1);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
  }
  ASSERT_EQ(system.Init(2), 1);
  StderrCapture capture;
  EXPECT_EQ(system.LoadSound(path.wstring().c_str(), nullptr, 0, 0), 0);
  EXPECT_EQ(system.DeleteSound(nullptr), 0);
  // The first message ends with a line break of its own.
  EXPECT_NE(capture.text().find("ERROR: Null memory\n  File: "), std::string::npos) << capture.text();
  EXPECT_EQ(ReportTexts(capture.text()), (Texts{"Null memory", "Null sound."}));
  EXPECT_EQ(sound.IsInit(), 0);
}

TEST_F(LoadSoundTest, TheFlagsAndTheExtensionChooseStreamOrWholeFile) {
  const Tone tone = MakeTone(0.3);
  for (const char* name : {"tone.ogg", "Tone.Ogg", "tone.wav", "TONE.WAV"}) Put(name, tone);
  struct Case {
    const wchar_t* Name;
    int Stream;
    int StreamAlways;
    bool Streamed;
  };
  // Streaming takes both the Stream flag and an Ogg extension in whatever case. StreamAlways
  // without Stream changes nothing, and a WAV asked to stream is decoded whole as long as
  // StreamAlways is 0; with both flags set it is refused, which the next test covers.
  const Case cases[] = {
      {L"tone.ogg", 0, 0, false}, {L"tone.ogg", 0, 1, false}, {L"tone.ogg", 1, 0, true},
      {L"Tone.Ogg", 1, 0, true},  {L"tone.ogg", 1, 1, true},  {L"tone.wav", 0, 0, false},
      {L"tone.wav", 1, 0, false}, {L"TONE.WAV", 1, 0, false}, {L"tone.wav", 0, 1, false},
  };
  for (const Case& c : cases) {
    const std::wstring path = (Dir / "disk").wstring() + L"/" + c.Name;
    SCOPED_TRACE(fs::path(path).string() + " stream " + std::to_string(c.Stream) + " always " +
                 std::to_string(c.StreamAlways));
    TestSound sound;
    StderrCapture capture;
    ASSERT_EQ(System.LoadSound(c.Name, &sound, c.Stream, c.StreamAlways), 1);
    EXPECT_EQ(sound.IsInit(), 1);
    EXPECT_EQ(sound.SoundSystem, &System);
    if (c.Streamed) {
      // Fatal, since the lines below dereference the stream.
      ASSERT_NE(sound.BufferStream, nullptr);
      EXPECT_EQ(sound.BufferIndex, -1);
      EXPECT_EQ(sound.BufferStream->GetFileName(), path);
      EXPECT_EQ(System.CountOpenStream.load(), 1);
      EXPECT_TRUE(System.UsedBufferIDs.empty());
      // A streamed sound has no file name of its own; the path is kept by the stream.
      EXPECT_EQ(std::wstring(sound.GetFileName()), L"");
    } else {
      EXPECT_EQ(sound.BufferStream, nullptr);
      // Each pass releases its sound, so ID 0 is free again by the next load and every whole-file
      // case gets it.
      EXPECT_EQ(sound.BufferIndex, 0);
      EXPECT_EQ(std::wstring(sound.GetFileName()), path);
      EXPECT_EQ(System.CountOpenStream.load(), 0);
    }
    // 0.3 s at 44100 frames a second is 13230 frames, and one 16-bit channel takes 2 bytes a
    // frame: 26460 bytes.
    EXPECT_EQ(FirstBlockSize(sound), 13230 * 2);
    EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
    // Released by hand instead of by the destructor, so that the count can be checked: a stream
    // takes it from 1 back to 0, a whole file leaves it at 0.
    sound.Release();
    EXPECT_EQ(System.CountOpenStream.load(), 0);
  }
}

TEST_F(LoadSoundTest, AWavThatMustStreamOrAMissingFileIsRefusedAndLeavesTheSoundUnbound) {
  const fs::path wav = Put("tone.wav", MakeTone(0.3));
  Put("other.wav", MakeTone(0.1));
  struct Case {
    const wchar_t* Name;
    int Stream;
    int StreamAlways;
    Texts Reports;
  };
  // A WAV that was found but cannot stream gives two reports, first the full path and then the
  // name as passed in. A file that was not found gives one.
  const Case cases[] = {
      {L"tone.wav", 1, 1, {"Load file " + wav.string(), "No load sound file tone.wav."}},
      {L"nowhere.ogg", 1, 0, {"No find sound file nowhere.ogg."}},
      {L"nowhere.wav", 0, 0, {"No find sound file nowhere.wav."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.Name).string());
    // Bound before, as the only user of its file: the failed load lets go.
    TestSound sound;
    ASSERT_EQ(System.LoadSound(L"other.wav", &sound, 0, 0), 1);
    ASSERT_EQ(sound.BufferIndex, 0);
    StderrCapture capture;
    EXPECT_EQ(System.LoadSound(c.Name, &sound, c.Stream, c.StreamAlways), 0);
    EXPECT_EQ(ReportTexts(capture.text()), c.Reports);
    EXPECT_EQ(sound.IsInit(), 0);
    EXPECT_EQ(sound.SoundSystem, nullptr);
    EXPECT_EQ(sound.BufferIndex, -1);
    // The earlier buffer went back exactly once: ID 0 is listed a single time, and the next pass
    // takes it again for other.wav.
    EXPECT_EQ(System.FreeBufferIDs, Ids{0});
    EXPECT_EQ(System.CountOpenStream.load(), 0);
    // The refused stream stays with the sound until its release.
    EXPECT_EQ(sound.BufferStream != nullptr, c.StreamAlways == 1);
    sound.Release();
    EXPECT_EQ(sound.BufferStream, nullptr);
    // The refused stream was never counted, so releasing it must leave 0 and not bring the count
    // to -1.
    EXPECT_EQ(System.CountOpenStream.load(), 0);
  }
}

TEST_F(LoadSoundTest, CountOpenStreamCountsTheSoundsBoundToAStream) {
  Put("music.ogg", MakeTone(0.3));
  Put("fx.wav", MakeTone(0.1));
  TestSound a, b, whole, refused;
  ASSERT_EQ(System.LoadSound(L"music.ogg", &a, 1, 0), 1);
  ASSERT_EQ(System.LoadSound(L"music.ogg", &b, 1, 0), 1);
  ASSERT_EQ(System.LoadSound(L"music.ogg", &whole, 0, 0), 1);
  EXPECT_EQ(System.LoadSound(L"fx.wav", &refused, 1, 1), 0);
  // The two streamed sounds count. The same file decoded whole does not, nor does the refused WAV,
  // although it holds a stream object.
  EXPECT_EQ(System.CountOpenStream.load(), 2);
  // Streams are not shared the way whole buffers are: each sound needs its own position in the
  // file.
  EXPECT_NE(a.BufferStream, b.BufferStream);

  // Loading a streamed sound anew releases its stream first.
  ASSERT_EQ(System.LoadSound(L"music.ogg", &a, 1, 0), 1);
  // The reload goes from 2 to 1 with the release and back to 2 with the new stream. Without the
  // release it would read 3.
  EXPECT_EQ(System.CountOpenStream.load(), 2);
  // A WAV with StreamAlways 0 is decoded whole, so the sound gives up its stream and takes no new
  // one: 2 becomes 1.
  ASSERT_EQ(System.LoadSound(L"fx.wav", &a, 1, 0), 1);
  EXPECT_EQ(System.CountOpenStream.load(), 1);
  StderrCapture capture;
  b.Release();
  EXPECT_EQ(System.CountOpenStream.load(), 0);
  // A second release, and the release of a sound whose stream was refused, must not lower the
  // count again.
  b.Release();
  refused.Release();
  EXPECT_EQ(System.CountOpenStream.load(), 0);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(LoadSoundTest, TheGroupIsClampedIntoTheSystemsGroups) {
  Put("fx.wav", MakeTone(0.1));
  struct Case {
    int Group;
    const wchar_t* Name;
    int Clamped;
  };
  // Three groups. The clamp comes before the lookup, so a failed load has it too.
  const Case cases[] = {{7, L"fx.wav", 2}, {-3, L"fx.wav", 0}, {1, L"fx.wav", 1},
                        {3, L"fx.wav", 2}, {0, L"fx.wav", 0},  {9, L"missing.wav", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Group);
    TestSound sound(c.Group);
    // The result is ignored on purpose, as the last case fails to load and is still expected to be
    // clamped. Valid groups run from 0 to 2, so 3 is the first value too high.
    System.LoadSound(c.Name, &sound, 0, 0);
    EXPECT_EQ(sound.VolumeGroup, c.Clamped);
  }
}

TEST_F(LoadSoundTest, LoadingABoundSoundAgainReleasesItsOldBufferFirst) {
  const fs::path a = Put("a.wav", MakeTone(0.3));
  const fs::path b = Put("b.wav", MakeTone(0.1));
  TestSound sound;
  ASSERT_EQ(System.LoadSound(L"a.wav", &sound, 0, 0), 1);
  ASSERT_EQ(sound.BufferIndex, 0);

  // The only user: the buffer is released and decoded again under its ID.
  StderrCapture capture;
  ASSERT_EQ(System.LoadSound(L"a.wav", &sound, 0, 0), 1);
  EXPECT_EQ(sound.BufferIndex, 0);
  // The slot is reused. A second entry here would mean that every reload makes the table grow.
  EXPECT_EQ(System.SoundBuffers.size(), 1u);
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_TRUE(System.FreeBufferIDs.empty());
  EXPECT_EQ(FirstBlockSize(sound), 13230 * 2);

  // Another file: the freed ID is taken at once by the new one.
  ASSERT_EQ(System.LoadSound(L"b.wav", &sound, 0, 0), 1);
  EXPECT_EQ(sound.BufferIndex, 0);
  EXPECT_EQ(std::wstring(sound.GetFileName()), b.wstring());
  // The old path must no longer lead to ID 0, which now holds the other file; otherwise a later
  // load of a.wav would play b.wav.
  EXPECT_EQ(System.FindSoundBuffer(a.wstring().c_str()), -1);

  // Shared: reloading one sharer keeps both references.
  TestSound other;
  ASSERT_EQ(System.LoadSound(L"b.wav", &other, 0, 0), 1);
  // The references go from 2 to 1 with the release and back to 2 as the buffer is found still
  // loaded. The two releases below show it: after the first the ID is still in use, after the
  // second it is free.
  ASSERT_EQ(System.LoadSound(L"b.wav", &sound, 0, 0), 1);
  EXPECT_EQ(sound.BufferIndex, 0);
  EXPECT_EQ(other.BufferIndex, 0);
  other.Release();
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  sound.Release();
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(LoadSoundTest, ReleasingANeverPlayedSoundTouchesNoSourceAndDropsItsReference) {
  Put("loop.wav", MakeTone(2.0));
  TestSound playing, silent;
  ASSERT_EQ(System.LoadSound(L"loop.wav", &playing, 0, 0), 1);
  ASSERT_EQ(System.LoadSound(L"loop.wav", &silent, 0, 0), 1);
  ASSERT_EQ(playing.PlayLoop(0.0f), 1);
  ASSERT_EQ(System.Sources.size(), 1u);
  // Kept to show later that the slot still holds the very same OpenAL source, not a replacement.
  const unsigned int source = System.Sources[0].Source;
  unsigned int buffer = 0;
  ASSERT_EQ(System.GetSoundBufferAL(0, buffer), 1);

  StderrCapture capture;
  // This sound shares the buffer but never got a source. Its release must not stop or detach the
  // source that the other sound is playing from.
  silent.Release();
  ASSERT_EQ(System.Sources.size(), 1u);
  EXPECT_EQ(System.Sources[0].Sound, &playing);
  EXPECT_EQ(System.Sources[0].Source, source);
  int state = 0;
  alGetSourcei(source, AL_SOURCE_STATE, &state);
  EXPECT_EQ(state, AL_PLAYING);
  int attached = 0;
  alGetSourcei(source, AL_BUFFER, &attached);
  EXPECT_EQ(static_cast<unsigned int>(attached), buffer);
  // One reference dropped, one left.
  EXPECT_EQ(System.UsedBufferIDs, Ids{0});
  EXPECT_EQ(alIsBuffer(buffer), AL_TRUE);

  playing.Release();
  // The entry stays in the list with its sound cleared.
  EXPECT_EQ(System.Sources[0].Sound, nullptr);
  EXPECT_EQ(System.FreeBufferIDs, Ids{0});
  // OpenAL refuses to delete a buffer that is still attached to a source, so a deleted buffer also
  // shows that the source let go of it first.
  EXPECT_EQ(alIsBuffer(buffer), AL_FALSE);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// ALUT's load and libsndfile's open run on the library's loader thread.
// When that thread cannot be started, the load runs its job itself, and the
// next job starts the thread; both loads read the same samples.
TEST_F(LoadSoundTest, ALoadWhoseLoaderThreadIsRefusedRunsItsOwnJob) {
  // 24-bit: ALUT refuses the encoding, and libsndfile decodes it.
  const olmtest::Samples samples = olmtest::MakeTone(MakeTone(0.2));
  fs::create_directories(Dir / "disk");
  for (const char* name : {"deep.wav", "deeper.wav"}) {
    ASSERT_TRUE(olmtest::WriteEncoded((Dir / "disk" / name).string(), samples, olmtest::Encoding::kWav24));
  }
  const olmtest::Watchdog watchdog(std::chrono::seconds(20), "a load beside a refused loader thread");
  StderrCapture capture;
  olmtest::FailPlatformCall(olmtest::PlatformFault::CreateThread);
  TestSound refused, started;
  ASSERT_EQ(System.LoadSound(L"deep.wav", &refused, 0, 0), 1);
  ASSERT_EQ(System.LoadSound(L"deeper.wav", &started, 0, 0), 1);
  EXPECT_EQ(FirstBlockSize(refused), static_cast<int>(samples.Frames() * 2));
  EXPECT_EQ(FirstBlockSize(started), FirstBlockSize(refused));
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

// The host's file system: a mounted folder whose files are read where they
// lie; only a path too long for a path buffer is copied, to a temporary file
// below a TMPDIR of the test's own.
class FileSystemLoadTest : public LoadSoundTest {
 protected:
  void SetUp() override {
    // The base comes first because it sets Dir, from which the paths below are built.
    LoadSoundTest::SetUp();
    const char* tmpdir = std::getenv("TMPDIR");
    // The optional keeps an unset TMPDIR apart from an empty one. The variable belongs to the
    // whole process, so TearDown has to put back exactly what was there for the tests that follow.
    if (tmpdir != nullptr) SavedTmpdir = tmpdir;
    Temp = Dir / "tmp";
    fs::create_directories(Temp);
    ::setenv("TMPDIR", Temp.c_str(), 1);
    fs::create_directories(Dir / "pak");
    ASSERT_TRUE(FileSystem.Mount((Dir / "pak").wstring().c_str()));
  }
  void TearDown() override {
    LoadSoundTest::TearDown();
    if (SavedTmpdir) {
      ::setenv("TMPDIR", SavedTmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path Temp;
  std::optional<std::string> SavedTmpdir;
  olmfile::CFileSystem FileSystem;
};

TEST_F(FileSystemLoadTest, KnownNamesLoadFromTheirOwnFileAndOthersFromTheFolders) {
  // The same name on both sides, of different lengths, shows which was used.
  Put("fx.wav", MakeTone(0.3), Dir / "pak");
  Put("fx.wav", MakeTone(0.1));
  Put("disk.wav", MakeTone(0.1));
  Put("music/tone.ogg", MakeTone(0.3), Dir / "pak");
  olmsound::SetSoundGlobalFileSystem(&FileSystem);

  StderrCapture capture;
  TestSound fx, disk, music;
  ASSERT_EQ(System.LoadSound(L"fx.wav", &fx, 0, 0), 1);
  const std::wstring fxTemp = FileSystem.GetFullPathTempFile();
  EXPECT_EQ(std::wstring(fx.GetFileName()), fxTemp);
  EXPECT_EQ(fs::path(fxTemp), Dir / "pak" / "fx.wav");
  EXPECT_EQ(FirstBlockSize(fx), 13230 * 2);

  ASSERT_EQ(System.LoadSound(L"disk.wav", &disk, 0, 0), 1);
  EXPECT_EQ(std::wstring(disk.GetFileName()), (Dir / "disk" / "disk.wav").wstring());

  ASSERT_EQ(System.LoadSound(L"music/tone.ogg", &music, 1, 0), 1);
  ASSERT_NE(music.BufferStream, nullptr);
  EXPECT_EQ(music.BufferStream->GetFileName(), std::wstring(FileSystem.GetFullPathTempFile()));
  EXPECT_EQ(fs::path(music.BufferStream->GetFileName()), Dir / "pak" / "music" / "tone.ogg");
  EXPECT_EQ(FirstBlockSize(music), 13230 * 2);
  // Nothing was copied for either: a copy would cost each file's size on
  // disk again until the file system goes.
  EXPECT_TRUE(fs::is_empty(Temp));

  // A name only the file system could know is not looked for in the folders.
  olmsound::ClearSoundGlobalFileSystem();
  TestSound unknown;
  EXPECT_EQ(System.LoadSound(L"music/tone.ogg", &unknown, 0, 0), 0);
  EXPECT_EQ(ReportTexts(capture.text()), Texts{"No find sound file music/tone.ogg."});
}

TEST_F(FileSystemLoadTest, AStreamLoadedThroughTheFileSystemStillReadsAfterTheNextLoad) {
  Put("music.ogg", MakeTone(0.3), Dir / "pak");
  Put("fx.wav", MakeTone(0.1), Dir / "pak");
  olmsound::SetSoundGlobalFileSystem(&FileSystem);
  TestSound music, fx;
  ASSERT_EQ(System.LoadSound(L"music.ogg", &music, 1, 0), 1);
  // The stream opens its file only when it first plays.
  ASSERT_EQ(System.LoadSound(L"fx.wav", &fx, 0, 0), 1);
  StderrCapture capture;
  // The first read happens here, after another load has made its own temporary copy. The stream's
  // copy must therefore still exist under its old path.
  EXPECT_EQ(FirstBlockSize(music), 13230 * 2);
  EXPECT_TRUE(ReportTexts(capture.text()).empty()) << capture.text();
}

TEST_F(FileSystemLoadTest, ATemporaryPathThatDoesNotFitIsRefused) {
  // A file whose path is too long for LoadSound is copied below TMPDIR; a
  // long TMPDIR makes the copy's path too long as well.
  const fs::path deep = Temp / std::string(200, 'd');
  fs::create_directories(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  const fs::path pak = Dir / std::string(240, 'p');
  Put("fx.wav", MakeTone(0.1), pak);
  ASSERT_TRUE(FileSystem.Mount(pak.wstring().c_str()));
  olmsound::SetSoundGlobalFileSystem(&FileSystem);
  TestSound fx;
  StderrCapture capture;
  EXPECT_EQ(System.LoadSound(L"fx.wav", &fx, 0, 0), 0);
  ASSERT_GT(std::wstring(FileSystem.GetFullPathTempFile()).size(), 259u);
  EXPECT_EQ(ReportTexts(capture.text()), Texts{"No find sound file fx.wav."});
  EXPECT_EQ(fx.IsInit(), 0);
  EXPECT_TRUE(System.SoundBuffers.empty());
}

// A UTF-8 folder and name find the same file as the wide ones: the buffer is
// shared, the stream reads the same data, and the name comes back in UTF-8.
TEST_F(LoadSoundTest, UtfEightFoldersAndNamesFindTheSameFilesAsWideOnes) {
  const fs::path folder = Dir / u8"klänge ü";
  const fs::path whole = Put(u8"шум.wav", Tone{1, 44100, 0.2, 440.0, 0.5, std::nullopt}, folder);
  Put(u8"música.ogg", Tone{2, 44100, 0.3, 550.0, 0.5, std::nullopt}, folder);
  ASSERT_EQ(System.AddPath(folder.u8string().c_str()), 1);

  TestSound wide;
  TestSound narrow;
  ASSERT_EQ(System.LoadSound(L"шум.wav", &wide, 0, 0), 1);
  ASSERT_EQ(System.LoadSound(u8"шум.wav", &narrow, 0, 0), 1);
  // Equal indices mean that the second load recognised the path and took another reference instead
  // of decoding the file again.
  EXPECT_EQ(narrow.BufferIndex, wide.BufferIndex);
  EXPECT_EQ(std::string(narrow.GetFileNameUtf8()), whole.u8string());
  EXPECT_EQ(std::wstring(narrow.GetFileName()), olmplatform::FromUtf8(whole.string().c_str()));

  TestSound wideStream;
  TestSound narrowStream;
  ASSERT_EQ(System.LoadSound(L"música.ogg", &wideStream, 1, 0), 1);
  ASSERT_EQ(System.LoadSound(u8"música.ogg", &narrowStream, 1, 0), 1);
  const int size = FirstBlockSize(wideStream);
  // Without this check, two failed reads would both return -1 and pass as equal.
  EXPECT_GT(size, 0);
  EXPECT_EQ(FirstBlockSize(narrowStream), size);
  EXPECT_EQ(std::string(narrowStream.GetFileNameUtf8()), "");

  olmtest::StderrCapture capture;
  TestSound missing;
  EXPECT_EQ(System.LoadSound(u8"нет.wav", &missing, 0, 0), 0);
  EXPECT_EQ(olmtest::ReportTexts(capture.text()), std::vector<std::string>{u8"No find sound file нет.wav."});
}
