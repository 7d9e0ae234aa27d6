// Bad input end to end: broken, lying, huge, oddly named and unreachable
// sound files go through LoadSound and Play as a game hands them over, whole
// and streamed. Each one fails with its reports and its failure value, or
// loads what it holds; none may crash or write past a buffer (the suite also
// runs under AddressSanitizer), none may leave its file open, and the system
// must play a good sound straight after.

#include <gtest/gtest.h>

#include <AL/al.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Encoders.h"
#include "Reports.h"
#include "Rig.h"
#include "SoundGenerator.h"
#include "StderrCapture.h"
#include "TestSystem.h"
#include "Watchdog.h"
#include "olmplatform/WideString.h"

namespace fs = std::filesystem;
using olmsound::CSound;
using olmtest::ReportTexts;
using olmtest::StderrCapture;
using Texts = std::vector<std::string>;

namespace {

std::wstring Wide(const std::string& utf8) { return olmplatform::FromUtf8(utf8.c_str()); }
std::wstring Wide(const fs::path& path) { return Wide(path.string()); }
std::string Utf8(const std::wstring& text) { return olmplatform::ToUtf8(text.c_str()); }

olmtest::Tone ShortTone() {
  olmtest::Tone tone;
  tone.seconds = 0.3;
  return tone;
}

struct Page {
  size_t Begin;
  size_t Size;
};

std::vector<Page> OggPages(const std::vector<uint8_t>& bytes) {
  std::vector<Page> pages;
  for (size_t at = 0; at + 27 <= bytes.size();) {
    const size_t segments = bytes[at + 26];
    size_t body = 0;
    for (size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) body += bytes[at + 27 + i];
    pages.push_back({at, 27 + segments + body});
    at += 27 + segments + body;
  }
  return pages;
}

// The whole-file loader sizes its buffer from the last page's granule
// position, which the stream decoder never reads.
bool WriteOggClaiming(const fs::path& path, int64_t samples) {
  if (!olmtest::WriteOgg(path.string(), ShortTone())) return false;
  auto bytes = olmtest::ReadBytes(path.string());
  if (!bytes) return false;
  if (!olmtest::SetLastOggGranule(*bytes, samples)) return false;
  return olmtest::WriteBytes(path.string(), *bytes);
}

// A plain 16-bit WAV whose data chunk claims `size` bytes.
bool WriteWavClaiming(const fs::path& path, uint32_t size) {
  if (!olmtest::WriteWav(path.string(), ShortTone())) return false;
  auto bytes = olmtest::ReadBytes(path.string());
  if (!bytes || bytes->size() < 44 || std::memcmp(bytes->data() + 36, "data", 4) != 0) return false;
  std::memcpy(bytes->data() + 40, &size, 4);
  return olmtest::WriteBytes(path.string(), *bytes);
}

// Cuts a 2 s Ogg at `where` of its pages: inside the first page, in the
// middle of the setup header's page, or in the middle of the audio.
enum class Cut { kFirstPage, kHeaders, kAudio };
bool WriteCutOgg(const fs::path& path, Cut where) {
  const fs::path whole = path.string() + ".whole";
  if (!olmtest::WriteOgg(whole.string(), olmtest::MakeMusic(2, 44100, 2.0))) return false;
  const auto bytes = olmtest::ReadBytes(whole.string());
  fs::remove(whole);
  if (!bytes) return false;
  const std::vector<Page> pages = OggPages(*bytes);
  if (pages.size() < 6) return false;
  size_t keep = 0;
  switch (where) {
    case Cut::kFirstPage:
      keep = pages[0].Size / 2;
      break;
    case Cut::kHeaders:
      keep = pages[1].Begin + pages[1].Size / 2;
      break;
    case Cut::kAudio:
      keep = pages[pages.size() / 2].Begin + pages[pages.size() / 2].Size / 2;
      break;
  }
  return olmtest::WriteBytes(path.string(), std::vector<uint8_t>(bytes->begin(), bytes->begin() + keep));
}

// A path of exactly `length` characters ending in `leaf`, through as many
// folders of `unit` (one character) as it takes: a single name may not pass
// 255 bytes on Linux.
fs::path LongPath(const fs::path& dir, size_t length, const std::string& leaf, const std::string& unit = "d") {
  const size_t fixed = Wide(dir).size() + 1 + Wide(leaf).size();
  if (length < fixed) return {};
  size_t left = length - fixed;  // characters of folders, each with its '/'
  const size_t perFolder = std::min<size_t>(200, 255 / unit.size());
  fs::path path = dir;
  while (left > 0) {
    size_t take = std::min(left, perFolder + 1);
    if (left - take == 1) --take;  // never leave room for a '/' alone
    if (take < 2) return {};
    std::string name;
    for (size_t i = 0; i + 1 < take; ++i) name += unit;
    path /= name;
    left -= take;
  }
  return path / leaf;
}

// What a case gives LoadSound: a name, the file the lookup must reach (the
// path its reports name) and a search folder to add first, if any.
struct Target {
  std::wstring Name;
  fs::path File;
  fs::path Folder;
};

// Writers of one file each; false when it could not be written.
bool GoodTone(const fs::path& file) {
  fs::create_directories(file.parent_path());
  return file.extension() == ".ogg" ? olmtest::WriteOgg(file.string(), ShortTone())
                                    : olmtest::WriteWav(file.string(), ShortTone());
}
bool GoodOgg(const fs::path& file) { return olmtest::WriteOgg(file.string(), ShortTone()); }
bool Empty(const fs::path& file) { return olmtest::WriteEmptyFile(file.string()); }
bool Text(const fs::path& file) { return olmtest::WriteNotOgg(file.string(), olmtest::NotOgg::kText); }
bool RandomBytes(const fs::path& file) { return olmtest::WriteNotOgg(file.string(), olmtest::NotOgg::kRandomBytes); }
bool CutInFirstPage(const fs::path& file) { return WriteCutOgg(file, Cut::kFirstPage); }
bool CutInHeaders(const fs::path& file) { return WriteCutOgg(file, Cut::kHeaders); }
bool CutInAudio(const fs::path& file) { return WriteCutOgg(file, Cut::kAudio); }
template <olmtest::WavLie kLie>
bool Lying(const fs::path& file) {
  return olmtest::WriteLyingWav(file.string(), ShortTone(), kLie);
}
template <olmtest::WavFormat kFormat>
bool Unsupported(const fs::path& file) {
  return olmtest::WriteUnsupportedWav(file.string(), ShortTone(), kFormat);
}
bool HugeWav(const fs::path& file) { return WriteWavClaiming(file, 0x7FFFFFF0u); }
bool HugeOgg(const fs::path& file) { return WriteOggClaiming(file, int64_t{1} << 40); }
bool Nothing(const fs::path&) { return true; }
bool Fifo(const fs::path& file) { return ::mkfifo(file.c_str(), 0600) == 0; }

// A good tone followed by `tail` bytes of zeros, left as a hole in the file
// so that hundreds of megabytes cost no disk.
template <uint64_t kTail>
bool ZerosAfterLastPage(const fs::path& file) {
  if (!olmtest::WriteOgg(file.string(), ShortTone())) return false;
  std::error_code error;
  fs::resize_file(file, fs::file_size(file) + kTail, error);
  return !error;
}
bool RandomAfterLastPage(const fs::path& file) {
  const fs::path tail = file.string() + ".tail";
  if (!olmtest::WriteOgg(file.string(), ShortTone()) || !olmtest::WriteNotOgg(tail.string(), olmtest::NotOgg::kRandomBytes)) {
    return false;
  }
  auto bytes = olmtest::ReadBytes(file.string());
  const auto garbage = olmtest::ReadBytes(tail.string());
  fs::remove(tail);
  if (!bytes || !garbage) return false;
  for (int i = 0; i < 64; ++i) bytes->insert(bytes->end(), garbage->begin(), garbage->end());
  return olmtest::WriteBytes(file.string(), *bytes);
}

// A WAV that holds all the 3 GiB of data it claims (a hole in the file):
// more than one OpenAL buffer takes, so it must be refused before ALUT reads
// it whole.
bool HugeSparseWav(const fs::path& file) {
  constexpr uint32_t kData = 0xC0000000u;
  if (!WriteWavClaiming(file, kData)) return false;
  auto bytes = olmtest::ReadBytes(file.string());
  if (!bytes) return false;
  const uint32_t riff = kData + 36;
  std::memcpy(bytes->data() + 4, &riff, 4);
  if (!olmtest::WriteBytes(file.string(), std::vector<uint8_t>(bytes->begin(), bytes->begin() + 44))) return false;
  std::error_code error;
  fs::resize_file(file, 44 + uint64_t{kData}, error);
  return !error;
}

// A 0.3 s tone on every channel of a 5.1 or 7.1 file.
template <int kChannels>
bool Surround(const fs::path& file) {
  const olmtest::Samples mono = olmtest::MakeTone(ShortTone());
  olmtest::Samples wide;
  wide.channels = kChannels;
  for (const float v : mono.data) wide.data.insert(wide.data.end(), kChannels, v);
  return olmtest::WriteOgg(file.string(), wide);
}

// A good short tone in a libsndfile format, cut to its first kBytes bytes
// (0: whole).
template <olmtest::Encoding kEncoding, size_t kBytes>
bool Encoded(const fs::path& file) {
  if (!olmtest::WriteEncoded(file.string(), olmtest::MakeTone(ShortTone()), kEncoding)) return false;
  std::error_code error;
  if (kBytes != 0) fs::resize_file(file, kBytes, error);
  return !error;
}
// The first kPercent of a good file in the format: damaged in its audio.
template <olmtest::Encoding kEncoding, int kPercent>
bool CutInAudioAt(const fs::path& file) {
  if (!Encoded<kEncoding, 0>(file)) return false;
  std::error_code error;
  fs::resize_file(file, fs::file_size(file) * kPercent / 100, error);
  return !error;
}

// A fuzzer's saved input `kInput` of target `kTarget`.
template <const char* kTarget, const char* kInput>
bool FuzzRegression(const fs::path& file) {
  std::error_code error;
  fs::copy_file(fs::path(OLM_FUZZ_CORPUS) / kTarget / kInput, file, error);
  return !error;
}
constexpr char kWholeTarget[] = "fuzz_whole_ogg";
constexpr char kStreamTarget[] = "fuzz_stream_ogg";
constexpr char kWavTarget[] = "fuzz_whole_wav";
// Made libvorbis divide by zero once its setup header failed.
constexpr char kResidueFpe[] = "regression-vorbis-residue-fpe";
// A WAV whose LIST chunk sent libsndfile's open round for ever.
constexpr char kListSpin[] = "regression-sndfile-list-spin";

// A good tone at `file`, named by its full path.
Target Good(const fs::path& file) { return GoodTone(file) ? Target{Wide(file), file, {}} : Target{}; }

// A good tone at a path of `length` characters whose folders are of `unit`.
template <size_t kLength>
Target LongWav(const fs::path& dir) {
  return Good(LongPath(dir, kLength, "tone.wav"));
}
template <size_t kLength>
Target LongOgg(const fs::path& dir) {
  return Good(LongPath(dir, kLength, "tone.ogg"));
}
template <size_t kLength>
Target LongCjkWav(const fs::path& dir) {
  return Good(LongPath(dir, kLength, "tone.wav", "音"));
}
template <size_t kLength>
Target LongCjkOgg(const fs::path& dir) {
  return Good(LongPath(dir, kLength, "tone.ogg", "音"));
}

// The expected outcome of one form. Report texts may hold {path} (the file
// the lookup reached) and {name} (the name given to LoadSound).
struct WholeOutcome {
  int Load;
  Texts Reports;
};

struct StreamedOutcome {
  int Load;
  Texts LoadReports;
  int Play;  // unused when the load fails
  Texts PlayReports;
};

// A case is a file written by Write and named by its full path, or, when
// Make is set, whatever Make lays out in the case's folder.
struct Case {
  const char* Name;
  const char* File;
  bool (*Write)(const fs::path& file);
  Target (*Make)(const fs::path& dir);
  std::optional<WholeOutcome> Whole;
  std::optional<StreamedOutcome> Streamed;
};

// Reports every failed whole-file load ends with, after its loader's own.
Texts FailedWhole(Texts first) {
  first.insert(first.end(), {"Load file {path}", "No add sound buffer.", "Add sound buffer."});
  return first;
}

Texts Alut(const char* text) { return FailedWhole({text, "File {path}. No load wav."}); }

// ALUT's own texts for its error codes (freealut's alutGetErrorString).
constexpr const char* kAlutTruncated = "The sound data was corrupt or truncated";

const WholeOutcome kWholeLoads = {1, {}};
const WholeOutcome kOggNotOpened = {0, FailedWhole({"File {path}. ov_open_callbacks."})};
const WholeOutcome kWholeNotFound = {0, {"No find sound file {name}."}};
const StreamedOutcome kStreamPlays = {1, {}, 1, {}};
// A stream records its file and opens it at play, where a file that is not
// Ogg Vorbis fails the rewind.
const StreamedOutcome kStreamNotOpened = {
    1, {}, 0, {"Open callbacks sound file ogg.", "Load file {path}", "Go to begin file."}};
const StreamedOutcome kStreamNotFound = {0, {"No find sound file {name}."}, 0, {}};
// libsndfile refuses the file: at the whole load, and at a stream's play.
WholeOutcome WholeRefused(const char* report) { return {0, FailedWhole({report})}; }
StreamedOutcome StreamRefused(const char* report) { return {1, {}, 0, {report, "Load file {path}", "Go to begin file."}}; }
constexpr const char* kNotFlac = "File {path}. Damaged or not FLAC data.";
constexpr const char* kNotOpus = "File {path}. Damaged or not Ogg Opus data.";
constexpr const char* kNotMp3 = "File {path}. Damaged or not MP3 data.";
// A ".wav" is decoded whole even when streaming is allowed: no streamed form.
constexpr std::nullopt_t kNoStream = std::nullopt;

const Case kCases[] = {
    // Empty, cut and foreign files.
    {"zero-byte WAV", "empty.wav", Empty, nullptr, WholeOutcome{0, Alut(kAlutTruncated)}, kNoStream},
    {"zero-byte Ogg", "empty.ogg", Empty, nullptr, kOggNotOpened, kStreamNotOpened},
    {"Ogg cut in its first page", "cut1.ogg", CutInFirstPage, nullptr, kOggNotOpened, kStreamNotOpened},
    {"Ogg cut in its setup header", "cut2.ogg", CutInHeaders, nullptr, kOggNotOpened, kStreamNotOpened},
    // The audio before the cut is all there is, and it plays.
    {"Ogg cut in its audio", "cut3.ogg", CutInAudio, nullptr, kWholeLoads, kStreamPlays},
    {"text named .ogg", "text.ogg", Text, nullptr, kOggNotOpened, kStreamNotOpened},
    {"random bytes named .ogg", "random.ogg", RandomBytes, nullptr, kOggNotOpened, kStreamNotOpened},

    // WAV headers that lie, and encodings ALUT does not read (libsndfile does).
    {"WAV sizes past its end", "past.wav", Lying<olmtest::WavLie::kSizesPastEnd>, nullptr,
     WholeOutcome{0, Alut(kAlutTruncated)}, kNoStream},
    // ALUT hands over the odd size; OpenAL refuses half a sample.
    {"WAV data size odd", "odd.wav", Lying<olmtest::WavLie::kOddDataSize>, nullptr,
     WholeOutcome{0, FailedWhole({"Invalid Value", "File {path}. Invalid buffer data."})}, kNoStream},
    // Nothing to play is still a sound: an empty buffer.
    {"WAV data size zero", "zero.wav", Lying<olmtest::WavLie::kZeroDataSize>, nullptr, kWholeLoads, kNoStream},
    {"WAVE_FORMAT_EXTENSIBLE", "ext.wav", Unsupported<olmtest::WavFormat::kExtensible>, nullptr, kWholeLoads, kNoStream},
    {"32-bit float WAV", "float.wav", Unsupported<olmtest::WavFormat::kFloat32>, nullptr, kWholeLoads, kNoStream},
    {"24-bit WAV", "pcm24.wav", Unsupported<olmtest::WavFormat::kPcm24>, nullptr, kWholeLoads, kNoStream},

    // FLAC, Opus and MP3: broken before their audio they are refused with
    // their format's name; a FLAC or MP3 cut in its audio plays what it holds,
    // while an Opus file's open needs its last page.
    {"zero-byte FLAC", "empty.flac", Empty, nullptr, WholeRefused(kNotFlac), StreamRefused(kNotFlac)},
    {"FLAC cut in its header", "cut.flac", Encoded<olmtest::Encoding::kFlac, 30>, nullptr, WholeRefused(kNotFlac),
     StreamRefused(kNotFlac)},
    {"FLAC cut in its audio", "cut-audio.flac", CutInAudioAt<olmtest::Encoding::kFlac, 90>, nullptr, kWholeLoads,
     kStreamPlays},
    {"random bytes named .flac", "random.flac", RandomBytes, nullptr, WholeRefused(kNotFlac), StreamRefused(kNotFlac)},
    {"WAV named .flac", "wav.flac", GoodTone, nullptr, WholeRefused("File {path}. Not FLAC data."),
     StreamRefused("File {path}. Not FLAC data.")},
    {"Opus cut in its header", "cut.opus", Encoded<olmtest::Encoding::kOpus, 40>, nullptr, WholeRefused(kNotOpus),
     StreamRefused(kNotOpus)},
    {"Opus cut in its audio", "cut-audio.opus", CutInAudioAt<olmtest::Encoding::kOpus, 60>, nullptr,
     WholeRefused(kNotOpus), StreamRefused(kNotOpus)},
    {"Ogg Vorbis named .opus", "vorbis.opus", GoodOgg, nullptr, WholeRefused("File {path}. Not Ogg Opus data."),
     StreamRefused("File {path}. Not Ogg Opus data.")},
    {"text named .mp3", "text.mp3", Text, nullptr, WholeRefused(kNotMp3), StreamRefused(kNotMp3)},
    {"MP3 cut in its first frame", "cut.mp3", Encoded<olmtest::Encoding::kMp3, 100>, nullptr, WholeRefused(kNotMp3),
     StreamRefused(kNotMp3)},
    {"MP3 cut in its audio", "cut-audio.mp3", CutInAudioAt<olmtest::Encoding::kMp3, 60>, nullptr, kWholeLoads,
     kStreamPlays},

    // Huge declared lengths. A WAV chunk claiming 2 GB the file does not
    // hold is corrupt (ALUT would reserve the claim before reading it); the
    // whole-file Ogg loader refuses a length no OpenAL buffer can hold, while
    // a stream never reads the length.
    {"WAV claiming 0x7FFFFFF0 data bytes", "huge.wav", HugeWav, nullptr, WholeOutcome{0, Alut(kAlutTruncated)},
     kNoStream},
    {"Ogg claiming 2^40 samples", "huge.ogg", HugeOgg, nullptr, WholeOutcome{0, FailedWhole({})}, kStreamPlays},

    // Path lengths: buffers hold 259 characters and the terminator, so the
    // longest path that fits loads, and a longer one is refused at the
    // lookup although the file is there.
    {"259-character path to a WAV", nullptr, nullptr, LongWav<259>, kWholeLoads, kNoStream},
    {"259-character path to an Ogg", nullptr, nullptr, LongOgg<259>, kWholeLoads, kStreamPlays},
    {"260-character path", nullptr, nullptr, LongOgg<260>, kWholeNotFound, kStreamNotFound},
    {"1000-character path", nullptr, nullptr, LongOgg<1000>, kWholeNotFound, kStreamNotFound},
    // A search folder that fits, joined to a name that makes 262.
    {"folder and name past 259 together", nullptr, nullptr,
     [](const fs::path& d) {
       const Target t = LongOgg<262>(d);
       return Target{L"tone.ogg", t.File, t.File.parent_path()};
     },
     kWholeNotFound, kStreamNotFound},
    // 259 characters are far more than 500 bytes in ALUT's narrow name, which
    // must refuse the load rather than take a cut name; the Ogg loaders open
    // the file by its whole UTF-8 name.
    {"259 CJK characters to a WAV", nullptr, nullptr, LongCjkWav<259>,
     WholeOutcome{0, FailedWhole({"File {path}. No load wav."})}, kNoStream},
    {"259 CJK characters to an Ogg", nullptr, nullptr, LongCjkOgg<259>, kWholeLoads, kStreamPlays},

    // Names beyond ASCII, found directly and through a search folder.
    {"Cyrillic folder and name", nullptr, nullptr,
     [](const fs::path& d) {
       const Target t = Good(d / "Звуки" / "Громкий звук.wav");
       return Target{Wide(std::string("Громкий звук.wav")), t.File, t.File.parent_path()};
     },
     kWholeLoads, kNoStream},
    {"CJK name", "爆発の音.ogg", GoodTone, nullptr, kWholeLoads, kStreamPlays},
    {"emoji name", "🔊🎵.ogg", GoodTone, nullptr, kWholeLoads, kStreamPlays},
    {"missing Cyrillic name", "Пропавший звук.ogg", Nothing, nullptr, kWholeNotFound, kStreamNotFound},

    // Percent signs in names reach every report unchanged: the name is an
    // argument of the format, never the format.
    {"percent signs in a good file's name", "50%s %n %% mix.ogg", GoodTone, nullptr, kWholeLoads, kStreamPlays},
    {"percent signs in a broken file's name", "100%s %n %% loud.ogg", Empty, nullptr, kOggNotOpened,
     kStreamNotOpened},
    {"percent signs in a missing name", "%s%n%%.ogg", Nothing, nullptr, kWholeNotFound, kStreamNotFound},

    // Files that would block: a FIFO is no file, as on Windows, and is never
    // opened so as to wait for a writer; a tail of zeros after the last page
    // is passed over by the decoder's open (a long one would make it search
    // for minutes), and when there is no page in the last 64 MiB the open's
    // work is capped and it fails.
    {"FIFO named .ogg", "fifo.ogg", Fifo, nullptr, kWholeNotFound, kStreamNotFound},
    {"FIFO named .wav", "fifo.wav", Fifo, nullptr, kWholeNotFound, kNoStream},
    {"Ogg with 1 MiB of zeros after its last page", "tail1m.ogg", ZerosAfterLastPage<1u << 20>, nullptr, kWholeLoads,
     kStreamPlays},
    {"Ogg with random bytes after its last page", "tailrandom.ogg", RandomAfterLastPage, nullptr, kWholeLoads,
     kStreamPlays},
    {"Ogg with 256 MiB of zeros after its last page", "tail256m.ogg", ZerosAfterLastPage<256u << 20>, nullptr,
     kOggNotOpened, kStreamNotOpened},
    {"WAV holding 3 GiB of data", "sparse.wav", HugeSparseWav, nullptr,
     WholeOutcome{0, FailedWhole({"File {path}. No load wav."})}, kNoStream},

    // Surround files play in their own layout.
    {"5.1 Ogg", "surround51.ogg", Surround<6>, nullptr, kWholeLoads, kStreamPlays},
    {"7.1 Ogg", "surround71.ogg", Surround<8>, nullptr, kWholeLoads, kStreamPlays},

    // Damaged setup headers are refused at the open, before any decoding.
    {"fuzzed whole-file setup header", "fpe-whole.ogg", FuzzRegression<kWholeTarget, kResidueFpe>, nullptr, kOggNotOpened,
     kStreamNotOpened},
    {"fuzzed stream setup header", "fpe-stream.ogg", FuzzRegression<kStreamTarget, kResidueFpe>, nullptr, kOggNotOpened,
     kStreamNotOpened},
    // A LIST chunk that libsndfile's open would read round for ever is
    // refused before it opens the file, whatever the file is named.
    {"fuzzed WAV that libsndfile's open never returns from", "list-spin.wav", FuzzRegression<kWavTarget, kListSpin>,
     nullptr, WholeRefused("File {path}. Damaged or not WAV data."), kNoStream},
    {"the same named .flac", "list-spin.flac", FuzzRegression<kWavTarget, kListSpin>, nullptr, WholeRefused(kNotFlac),
     StreamRefused(kNotFlac)},

    // A search folder that is a file: the folder is kept, the lookup through
    // it finds nothing.
    {"search folder that is a file", nullptr, nullptr,
     [](const fs::path& d) {
       const Target t = Good(d / "not-a-folder.ogg");
       return Target{L"tone.ogg", t.File / "tone.ogg", t.File};
     },
     kWholeNotFound, kStreamNotFound},
};

// Fills {path} and {name}, and cuts each text as the debugger output does:
// its "ERROR: " line is formed in a buffer of 260 characters, terminator
// included, which leaves 252 for the message.
Texts Expected(const Texts& texts, const Target& target) {
  Texts out;
  for (std::string text : texts) {
    for (const auto& [key, value] : {std::pair{std::string("{path}"), target.File.string()},
                                     std::pair{std::string("{name}"), Utf8(target.Name)}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    std::wstring wide = Wide(text);
    if (wide.size() > 252) wide.resize(252);
    out.push_back(Utf8(wide));
  }
  return out;
}

// Descriptors of this process open on `file`: a failed load or play must
// not leave one behind.
int OpenDescriptorsOn(const fs::path& file) {
  std::error_code error;
  const fs::path target = fs::weakly_canonical(file, error);
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == target) ++count;
  }
  return count;
}

// A good 0.3 s WAV loads and starts at once.
void ExpectAGoodSoundPlays(olmtest::TestSystem& system, const fs::path& good) {
  CSound sound;
  ASSERT_EQ(system.LoadSound(Wide(good).c_str(), &sound, 0, 0), 1);
  EXPECT_EQ(sound.Play(0.0f), 1);
  EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
  sound.Stop(0.0f);
  sound.Release();
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = olmtest::TestDataDir();
    GoodWav = Dir / "good.wav";
    ASSERT_TRUE(olmtest::WriteWav(GoodWav.string(), ShortTone()));
    ASSERT_EQ(System.Init(2), 1);
  }
  void TearDown() override { System.Release(); }

  // Makes the case's files in a folder of its own and adds its search
  // folder; false when that failed.
  bool Prepare(const Case& c, int index, Target& target) {
    const fs::path dir = Dir / ("case" + std::to_string(index));
    fs::create_directories(dir);
    if (c.Make != nullptr) {
      target = c.Make(dir);
    } else if (c.Write(dir / c.File)) {
      target = {Wide(dir / c.File), dir / c.File, {}};
    }
    if (target.Name.empty()) return false;
    System.ClearPathes();
    return target.Folder.empty() || System.AddPath(Wide(target.Folder).c_str()) == 1;
  }

  fs::path Dir;
  fs::path GoodWav;
  olmtest::TestSystem System;
};

}  // namespace

TEST_F(BadInput, WholeFileLoadsFailWithTheirReportsOrLoadWhatTheFileHolds) {
  int index = 0;
  for (const Case& c : kCases) {
    ++index;
    if (!c.Whole) continue;
    SCOPED_TRACE(c.Name);
    // A decoder that never returns fails the case by name.
    olmtest::Watchdog watchdog(std::chrono::seconds(90), c.Name);
    Target target;
    ASSERT_TRUE(Prepare(c, index, target)) << "could not lay out the files (is the test data folder too deep?)";
    CSound sound;
    {
      StderrCapture capture;
      EXPECT_EQ(System.LoadSound(target.Name.c_str(), &sound, 0, 0), c.Whole->Load);
      EXPECT_EQ(ReportTexts(capture.text()), Expected(c.Whole->Reports, target));
    }
    EXPECT_EQ(sound.IsInit(), c.Whole->Load);
    if (c.Whole->Load == 1) {
      EXPECT_EQ(sound.Play(0.0f), 1);
      sound.Stop(0.0f);
    }
    EXPECT_EQ(OpenDescriptorsOn(target.File), 0);
    sound.Release();
    System.ClearPathes();
    ExpectAGoodSoundPlays(System, GoodWav);
  }
}

TEST_F(BadInput, StreamsFailAtPlayWithTheirReportsOrPlayWhatTheFileHolds) {
  int index = 0;
  for (const Case& c : kCases) {
    ++index;
    if (!c.Streamed) continue;
    SCOPED_TRACE(c.Name);
    // A decoder that never returns fails the case by name.
    olmtest::Watchdog watchdog(std::chrono::seconds(90), c.Name);
    Target target;
    ASSERT_TRUE(Prepare(c, index, target)) << "could not lay out the files (is the test data folder too deep?)";
    CSound sound;
    {
      StderrCapture capture;
      EXPECT_EQ(System.LoadSound(target.Name.c_str(), &sound, 1, 0), c.Streamed->Load);
      EXPECT_EQ(ReportTexts(capture.text()), Expected(c.Streamed->LoadReports, target));
    }
    if (c.Streamed->Load == 1) {
      {
        StderrCapture capture;
        // Play answers before the file is read; its start then plays or
        // fails with the reports.
        EXPECT_EQ(sound.Play(0.0f), 1);
        EXPECT_EQ(sound.WaitForStart(), c.Streamed->Play);
        EXPECT_EQ(ReportTexts(capture.text()), Expected(c.Streamed->PlayReports, target));
      }
      if (c.Streamed->Play == 1) {
        EXPECT_EQ(sound.IsState(), olmsound::SOURCE_PLAYING);
        sound.Stop(0.0f);
      }
      // Played or failed, the stream is closed now.
      EXPECT_EQ(OpenDescriptorsOn(target.File), 0);
    }
    sound.Release();
    System.ClearPathes();
    ExpectAGoodSoundPlays(System, GoodWav);
  }
}

// A folder is no sound file. Windows cannot open one for reading, so the
// lookup passes over it: the name is not found, and a folder in an earlier
// search folder hides no file of that name in a later one.
TEST_F(BadInput, AFolderBearingASoundsNameIsNotFoundAndHidesNoFile) {
  for (const char* name : {"folder.wav", "folder.ogg"}) {
    SCOPED_TRACE(name);
    const fs::path folder = Dir / name;
    fs::create_directories(folder);
    const Target target{Wide(folder), folder, {}};
    for (const int stream : {0, 1}) {
      CSound sound;
      StderrCapture capture;
      EXPECT_EQ(System.LoadSound(target.Name.c_str(), &sound, stream, 0), 0) << stream;
      EXPECT_EQ(ReportTexts(capture.text()), Expected(kWholeNotFound.Reports, target)) << stream;
      capture.stop();
      sound.Release();
      ExpectAGoodSoundPlays(System, GoodWav);
    }
  }

  fs::create_directories(Dir / "a" / "x.ogg");
  ASSERT_TRUE(Good(Dir / "b" / "x.ogg").File == Dir / "b" / "x.ogg");
  ASSERT_EQ(System.AddPath(Wide(Dir / "a").c_str()), 1);
  ASSERT_EQ(System.AddPath(Wide(Dir / "b").c_str()), 1);
  for (const int stream : {0, 1}) {
    CSound sound;
    StderrCapture capture;
    ASSERT_EQ(System.LoadSound(L"x.ogg", &sound, stream, 0), 1) << stream;
    EXPECT_EQ(sound.Play(0.0f), 1) << stream;
    EXPECT_EQ(ReportTexts(capture.text()), Texts{}) << stream;
    sound.Stop(0.0f);
    sound.Release();
  }
}

namespace {

// One result of the child below: a load's or play's value and its reports.
struct ChildResult {
  int Value = -1;
  Texts Reports;
};

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Sends "key<TAB>value<TAB>report<TAB>report..." for one result.
void SendResult(int fd, const std::string& key, int value, const Texts& reports) {
  std::string line = key + "\t" + std::to_string(value);
  for (const std::string& report : reports) line += "\t" + report;
  WriteLine(fd, line);
}

// Runs in a child process that gives up root for the user nobody, since
// root reads a file of mode 000 all the same. The system starts before
// that, while the sound server's socket can still be reached.
[[noreturn]] void RunAsNobody(const fs::path& dir, int fd) {
  olmtest::TestSystem system;
  if (system.Init(2) != 1) {
    WriteLine(fd, "skip\tthe sound system did not start in the child");
    ::_exit(0);
  }
  if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
    WriteLine(fd, "skip\tcannot become the user nobody (65534)");
    ::_exit(0);
  }
  const fs::path good = dir / "good.wav";
  const fs::path lockedWav = dir / "locked.wav";
  const fs::path lockedOgg = dir / "locked.ogg";
  const fs::path later = dir / "later.ogg";
  if (!olmtest::WriteWav(good.string(), ShortTone()) || !olmtest::WriteWav(lockedWav.string(), ShortTone()) ||
      !olmtest::WriteOgg(lockedOgg.string(), ShortTone()) || !olmtest::WriteOgg(later.string(), ShortTone())) {
    WriteLine(fd, "skip\tcannot write the sound files as nobody");
    ::_exit(0);
  }
  ::chmod(lockedWav.c_str(), 0);
  ::chmod(lockedOgg.c_str(), 0);
  if (std::FILE* file = std::fopen(lockedWav.c_str(), "rb")) {
    std::fclose(file);
    WriteLine(fd, "skip\ta file of mode 000 is still readable here");
    ::_exit(0);
  }

  auto load = [&](const std::string& key, const fs::path& path, int stream, CSound& sound) {
    StderrCapture capture;
    const int value = system.LoadSound(Wide(path).c_str(), &sound, stream, 0);
    SendResult(fd, key, value, ReportTexts(capture.text()));
  };
  for (const auto& [key, path, stream] : {std::tuple{"wav", lockedWav, 0}, std::tuple{"ogg", lockedOgg, 0},
                                          std::tuple{"ogg streamed", lockedOgg, 1}}) {
    CSound sound;
    load(key, path, stream, sound);
    sound.Release();
  }
  {
    // Readable when it is recorded, not when the stream opens it at play.
    CSound sound;
    load("later load", later, 1, sound);
    ::chmod(later.c_str(), 0);
    StderrCapture capture;
    // Play answers before the open; the start's outcome is the play's.
    const int value = sound.Play(0.0f) == 1 ? sound.WaitForStart() : -1;
    SendResult(fd, "later play", value, ReportTexts(capture.text()));
    capture.stop();
    SendResult(fd, "later open", OpenDescriptorsOn(later), {});
    sound.Release();
  }
  {
    CSound sound;
    const int loaded = system.LoadSound(Wide(good).c_str(), &sound, 0, 0);
    const int played = loaded == 1 ? sound.Play(0.0f) : 0;
    SendResult(fd, "good", loaded == 1 && played == 1 && sound.IsState() == olmsound::SOURCE_PLAYING ? 1 : 0, {});
    sound.Stop(0.0f);
    sound.Release();
  }
  // _exit: the child must not run the test program's exit handlers.
  ::_exit(0);
}

}  // namespace

// A file that exists but cannot be read counts as not found; one that
// becomes unreadable after a stream recorded it fails at play, closed.
TEST(BadInputAccess, AFileThatCannotBeReadIsNotFoundAndAStreamOfOneFailsAtPlay) {
  const fs::path dir = olmtest::TestDataDir() / "nobody";
  fs::create_directories(dir);
  if (::getuid() == 0 && ::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand a folder to nobody";
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    RunAsNobody(dir, channel[1]);
  }
  ::close(channel[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;

  std::map<std::string, ChildResult> results;
  size_t begin = 0;
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::vector<std::string> fields;
    const std::string line = text.substr(begin, end - begin);
    for (size_t at = 0, tab;; at = tab + 1) {
      tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
    }
    if (fields[0] == "skip") GTEST_SKIP() << fields[1];
    ChildResult& result = results[fields[0]];
    result.Value = std::stoi(fields[1]);
    result.Reports.assign(fields.begin() + 2, fields.end());
  }

  for (const auto& [key, file] : {std::pair{"wav", "locked.wav"}, std::pair{"ogg", "locked.ogg"},
                                  std::pair{"ogg streamed", "locked.ogg"}}) {
    SCOPED_TRACE(key);
    const Target target{Wide(dir / file), dir / file, {}};
    EXPECT_EQ(results[key].Value, 0);
    EXPECT_EQ(results[key].Reports, Expected(kWholeNotFound.Reports, target));
  }
  const Target later{Wide(dir / "later.ogg"), dir / "later.ogg", {}};
  EXPECT_EQ(results["later load"].Value, 1);
  EXPECT_EQ(results["later load"].Reports, Texts{});
  EXPECT_EQ(results["later play"].Value, 0);
  EXPECT_EQ(results["later play"].Reports, Expected({"Open sound file.", "Load file {path}", "Go to begin file."}, later));
  EXPECT_EQ(results["later open"].Value, 0);
  EXPECT_EQ(results["good"].Value, 1) << "a good sound did not play afterwards";
}

namespace {

class MutantSound : public CSound {
 public:
  using CSound::BufferIndex;
};

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A small RF64 file: its sizes live in a ds64 chunk of 64-bit fields.
std::vector<uint8_t> Rf64Wav(uint64_t dataSize) {
  std::vector<uint8_t> bytes;
  const auto id = [&bytes](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
  const auto u32 = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto u64 = [&u32](uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  };
  id("RF64");
  u32(UINT32_MAX);
  id("WAVE");
  id("ds64");
  u32(28);
  u64(36 + 8 + 28 + 1600);
  u64(dataSize);
  u64(800);
  u32(0);
  id("fmt ");
  u32(16);
  u32(0x00010001u);  // PCM, mono
  u32(8000);
  u32(16000);
  u32(0x00100002u);  // 2 bytes a frame, 16 bits
  id("data");
  u32(UINT32_MAX);
  for (int i = 0; i < 1600; ++i) bytes.push_back(static_cast<uint8_t>(i * 37));
  return bytes;
}

// Deterministic damage to a WAV's head: a few bytes overwritten, a size set
// to a value that lies, or the file cut, chosen by the seed.
std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 12345u;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const size_t head = std::min<size_t>(bytes.size(), 80);
  static const uint32_t kSizes[] = {0, 1, 2, 15, 16, 17, 18, 40, 1599, 1600, 1601, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX};
  switch (seed % 4) {
    case 0:
      for (uint32_t n = 1 + next() % 4; n > 0; --n) bytes[next() % head] = static_cast<uint8_t>(next());
      break;
    case 1:
      Put32(bytes, (next() % (head - 3)) & ~size_t{1}, kSizes[next() % std::size(kSizes)]);
      break;
    case 2:
      bytes.resize(next() % bytes.size());
      break;
    default:
      bytes[next() % head] = static_cast<uint8_t>(next());
      bytes.resize(bytes.size() - next() % 64);
      break;
  }
  return bytes;
}

struct Verdict {
  int Loaded = 0;
  int Bytes = -1;  // of the loaded buffer
  Texts Reports;
  bool operator==(const Verdict& other) const {
    return Loaded == other.Loaded && Bytes == other.Bytes && Reports == other.Reports;
  }
};

std::ostream& operator<<(std::ostream& out, const Verdict& verdict) {
  out << "loaded " << verdict.Loaded << ", " << verdict.Bytes << " bytes;";
  for (const std::string& report : verdict.Reports) out << " \"" << report << "\"";
  return out;
}

}  // namespace

// The same bytes get the same verdict whether the game hands over a file or
// its bytes in memory: loaded alike, or refused with the same reports. The
// bytes are named by the file's own path in memory, so the reports match
// word for word.
TEST_F(BadInput, AWavGetsOneVerdictFromAFileAndFromMemory) {
  olmtest::Watchdog watchdog(std::chrono::seconds(240), "loading WAV mutants");
  olmtest::Tone tone;
  tone.rate = 8000;
  tone.seconds = 0.1;
  const fs::path sixteen = Dir / "base16.wav";
  const fs::path twentyFour = Dir / "base24.wav";
  ASSERT_TRUE(olmtest::WriteWav(sixteen.string(), tone));
  ASSERT_TRUE(olmtest::WriteEncoded(twentyFour.string(), olmtest::MakeTone(tone), olmtest::Encoding::kWav24));
  const std::vector<uint8_t> bases[] = {*olmtest::ReadBytes(sixteen.string()), *olmtest::ReadBytes(twentyFour.string()),
                                        Rf64Wav(1600), Rf64Wav(UINT64_C(0x7FFFFFFFFFFFFFFF))};
  const fs::path path = Dir / "mutant.wav";
  const std::wstring name = Wide(path);
  const auto verdict = [this](const auto& load) {
    StderrCapture capture;
    MutantSound sound;
    Verdict out;
    out.Loaded = load(sound);
    capture.stop();
    out.Reports = ReportTexts(capture.text());
    unsigned int buffer = 0;
    if (out.Loaded == 1 && System.GetSoundBufferAL(sound.BufferIndex, buffer) == 1) {
      alGetBufferi(buffer, AL_SIZE, &out.Bytes);
    }
    sound.Release();
    return out;
  };
  int differ = 0;
  for (size_t base = 0; base < std::size(bases); ++base) {
    for (uint32_t seed = 0; seed < 400; ++seed) {
      const std::vector<uint8_t> bytes = seed == 0 ? bases[base] : Mutate(bases[base], seed);
      ASSERT_TRUE(olmtest::WriteBytes(path.string(), bytes));
      const Verdict fromFile = verdict([&](CSound& sound) { return System.LoadSound(name.c_str(), &sound, 0, 0); });
      const Verdict fromMemory = verdict(
          [&](CSound& sound) { return System.LoadSoundFromMemory(name.c_str(), bytes.data(), bytes.size(), &sound, 0); });
      if (fromFile == fromMemory) continue;
      // A few in full; the count says how many in all.
      if (++differ <= 5) ADD_FAILURE() << "base " << base << ", seed " << seed << ": file " << fromFile << " memory " << fromMemory;
    }
  }
  EXPECT_EQ(differ, 0);
  ExpectAGoodSoundPlays(System, GoodWav);
}

// libsndfile seeks past an RF64 data size of up to 2^63 - 1 bytes; a seek in
// memory that far must be refused, not overflow (the sanitizer build sees
// it). The file is RF64, so a FLAC name refuses it after the open.
TEST_F(BadInput, AnRf64DataSizeNearTheLargestOffsetIsSeekedPastInMemoryWithoutOverflow) {
  for (const uint64_t dataSize : {UINT64_C(1600), UINT64_C(0x7FFFFFFFFFFFFFFF), UINT64_C(0x7FFFFFFFFFFFFF00)}) {
    SCOPED_TRACE(dataSize);
    const std::vector<uint8_t> bytes = Rf64Wav(dataSize);
    StderrCapture capture;
    CSound sound;
    EXPECT_EQ(System.LoadSoundFromMemory(L"huge.flac", bytes.data(), bytes.size(), &sound, 0), 0);
    const Texts reports = ReportTexts(capture.text());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().rfind("File huge.flac. ", 0), 0u) << reports.front();
    sound.Release();
  }
}
