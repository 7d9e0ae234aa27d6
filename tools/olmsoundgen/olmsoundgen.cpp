// olmsoundgen: the test-sound generator as a command, for the demo, the
// benchmarks and anyone reproducing a test's fixture by hand.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SoundGenerator.h"

namespace {

// Printed to stdout for --help. The bracketed defaults are plain text, so they have to be kept in
// step by hand with the initialisers in SoundOptions, Arguments and olmtest::Tone.
const char kUsage[] =
    "usage: olmsoundgen COMMAND ARGS [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  wav OUT              PCM WAV tone (--bits 8|16)\n"
    "  ogg OUT              Ogg Vorbis tone, or music with --music\n"
    "  chained OUT          Ogg Vorbis of several logical streams: options before the\n"
    "                       first --then describe the first link; each --then starts\n"
    "                       the next link from the previous one's settings (without\n"
    "                       --then: two identical links). --quality only before --then\n"
    "  truncate IN OUT N    the first N bytes of IN\n"
    "  empty OUT            a zero-byte file\n"
    "  notogg OUT           4 KiB of text (--random: random bytes), not Ogg\n"
    "  lyingwav OUT         16-bit WAV whose header lies: --lie past-end|odd|zero\n"
    "                       (default past-end: RIFF and data sizes 64 KiB too large)\n"
    "  unsupportedwav OUT   WAV ALUT does not read: --format extensible|float|pcm24\n"
    "\n"
    "sound options (defaults in brackets):\n"
    "  --channels 1|2 [1]   --rate HZ [44100]   --seconds S [0.3]\n"
    "  --freq HZ [440]      --level A [0.5], peak amplitude 0..1\n"
    "  --left-only          stereo: silence the right channel\n"
    "  --right-freq HZ      stereo: the right channel's own frequency\n"
    "  --right-level A      stereo: the right channel's own level\n"
    "  --music              wav, ogg, chained: music-like content instead of a tone\n"
    "  --seed N [1]         the music's noise seed\n"
    "  --quality Q [0.4]    ogg, chained: Vorbis VBR quality -0.1..1\n"
    "\n"
    "Exit status: 0 written, 1 could not write, 2 bad arguments.\n";

// One logical stream's worth of settings.
struct SoundOptions {
  olmtest::Tone tone;
  // Unset until the option is given, so FullTone can fall back to the left channel's final
  // setting, whatever the order of the options.
  std::optional<double> rightFrequency;
  std::optional<double> rightLevel;
  bool leftOnly = false;
  bool music = false;
  uint32_t seed = 1;

  // Builds the right channel from the options. With --channels 2 --right-freq 660 and the defaults
  // otherwise, right becomes {660, 0.5}; with only --right-level 0.2 it becomes {440, 0.2}.
  // --left-only wins over --right-level by forcing level 0. With none of them, right stays unset.
  olmtest::Tone FullTone() const {
    olmtest::Tone t = tone;
    if (t.channels == 2 && (leftOnly || rightFrequency || rightLevel)) {
      t.right = olmtest::ChannelTone{rightFrequency.value_or(t.frequency), leftOnly ? 0.0 : rightLevel.value_or(t.level)};
    }
    return t;
  }

  // Music takes only channels, rate, seconds and seed; the frequency, level and right-channel
  // options have no effect on it.
  olmtest::Samples Make() const {
    if (music) return olmtest::MakeMusic(tone.channels, tone.rate, tone.seconds, seed);
    return olmtest::MakeTone(FullTone());
  }
};

struct Arguments {
  std::string command;
  std::vector<std::string> positional;
  // Starts with one default link, so front() and back() are valid before any option is read.
  // Commands that make a single sound use the first.
  std::vector<SoundOptions> links{SoundOptions{}};
  int bits = 16;
  float quality = 0.4f;
  bool random = false;
  olmtest::WavLie lie = olmtest::WavLie::kSizesPastEnd;
  olmtest::WavFormat format = olmtest::WavFormat::kExtensible;
  bool help = false;
};

// Thrown by Parse, Run and the number parsers. main adds the program name, the hint about --help
// and exit status 2, so messages carry none of these.
class Failure {
 public:
  explicit Failure(std::string message) : Message(std::move(message)) {}
  const std::string Message;
};

// Converts the whole of text or throws; both bounds are inclusive. end == text catches text
// without a number, *end catches trailing characters as in "44100Hz", and errno, cleared first
// because strtod does not reset it, catches values outside double's range. isfinite is needed for
// "nan", which strtod accepts and which would pass both comparisons.
double ParseNumber(const std::string& option, const char* text, double low, double high) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < low || value > high) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", low, high);
    throw Failure(option + " wants a number from " + range + ", not '" + text + "'");
  }
  return value;
}

// Goes through ParseNumber, so "1e3" is accepted as 1000 while "2.5" is refused. The cast relies
// on callers passing bounds that fit an int.
int ParseInteger(const std::string& option, const char* text, double low, double high) {
  const double value = ParseNumber(option, text, low, high);
  if (value != std::floor(value)) throw Failure(option + " wants a whole number, not '" + std::string(text) + "'");
  return static_cast<int>(value);
}

// Reads the command, then options and positional arguments in any order, then makes the checks
// that need the complete line. When help is set it returns early with the rest unchecked:
// positional may be empty, so the result must not go to Run.
Arguments Parse(int argc, char** argv) {
  Arguments args;
  if (argc < 2) throw Failure("no command given");
  int i = 1;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    args.help = true;
    return args;
  }
  args.command = argv[i++];
  static const char* const kCommands[] = {"wav", "ogg", "chained", "truncate", "empty", "notogg", "lyingwav",
                                          "unsupportedwav"};
  bool known = false;
  for (const char* c : kCommands) known = known || args.command == c;
  if (!known) throw Failure("unknown command '" + args.command + "'");

  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      return args;
    }
    if (arg.rfind("--", 0) != 0) {
      args.positional.push_back(arg);
      continue;
    }
    // Fetched anew for each argument, since --then may reallocate the vector. Sound options change
    // only the newest link.
    SoundOptions& link = args.links.back();
    if (arg == "--then") {
      if (args.command != "chained") throw Failure("--then is for chained only");
      // The new link starts as a copy: --freq 440 --then --freq 660 gives links at 440 and 660 Hz.
      // Pushing an element of the same vector is allowed, but link may dangle afterwards and must
      // not be used again in this pass.
      args.links.push_back(link);
      continue;
    }
    if (arg == "--left-only") {
      link.leftOnly = true;
      continue;
    }
    if (arg == "--music") {
      link.music = true;
      continue;
    }
    if (arg == "--random") {
      args.random = true;
      continue;
    }
    // Everything below takes a value, so flags without one have to be handled above. The next
    // argument is consumed as it is, even with a leading dash, which lets --quality -0.1 through.
    if (i + 1 >= argc) throw Failure(arg + " wants a value");
    const char* value = argv[++i];
    if (arg == "--channels") {
      link.tone.channels = ParseInteger(arg, value, 1, 2);
    } else if (arg == "--rate") {
      link.tone.rate = ParseInteger(arg, value, 1000, 384000);
    } else if (arg == "--seconds") {
      link.tone.seconds = ParseNumber(arg, value, 0, 3600);
    } else if (arg == "--freq") {
      link.tone.frequency = ParseNumber(arg, value, 0, 192000);
    } else if (arg == "--level") {
      link.tone.level = ParseNumber(arg, value, 0, 1);
    } else if (arg == "--right-freq") {
      link.rightFrequency = ParseNumber(arg, value, 0, 192000);
    } else if (arg == "--right-level") {
      link.rightLevel = ParseNumber(arg, value, 0, 1);
    } else if (arg == "--seed") {
      // The upper bound is the largest 32-bit int, because the value passes through int on its way
      // to uint32_t.
      link.seed = static_cast<uint32_t>(ParseInteger(arg, value, 0, 2147483647));
    } else if (arg == "--bits") {
      args.bits = ParseInteger(arg, value, 8, 16);
      // The range alone would let 9 to 15 through.
      if (args.bits != 8 && args.bits != 16) throw Failure("--bits wants 8 or 16");
    } else if (arg == "--quality") {
      if (args.links.size() > 1) throw Failure("--quality applies to the whole file: give it before --then");
      args.quality = static_cast<float>(ParseNumber(arg, value, -0.1, 1.0));
    } else if (arg == "--lie") {
      const std::string v = value;
      if (v == "past-end") {
        args.lie = olmtest::WavLie::kSizesPastEnd;
      } else if (v == "odd") {
        args.lie = olmtest::WavLie::kOddDataSize;
      } else if (v == "zero") {
        args.lie = olmtest::WavLie::kZeroDataSize;
      } else {
        throw Failure("--lie wants past-end, odd or zero, not '" + v + "'");
      }
    } else if (arg == "--format") {
      const std::string v = value;
      if (v == "extensible") {
        args.format = olmtest::WavFormat::kExtensible;
      } else if (v == "float") {
        args.format = olmtest::WavFormat::kFloat32;
      } else if (v == "pcm24") {
        args.format = olmtest::WavFormat::kPcm24;
      } else {
        throw Failure("--format wants extensible, float or pcm24, not '" + v + "'");
      }
    } else {
      throw Failure("unknown option '" + arg + "'");
    }
  }

  const size_t wanted = args.command == "truncate" ? 3 : 1;
  if (args.positional.size() != wanted) {
    throw Failure(args.command + " wants " + (wanted == 3 ? "IN OUT BYTES" : "OUT") + ", got " +
                  std::to_string(args.positional.size()) + " argument(s)");
  }
  const bool takesSamples = args.command == "wav" || args.command == "ogg" || args.command == "chained";
  // Checked after the loop because --channels 2 may come later than --left-only. Links inherit and
  // no option clears a flag, so --channels 2 --left-only --then --channels 1 throws for the second
  // link.
  for (const SoundOptions& link : args.links) {
    if (link.music && !takesSamples) throw Failure("--music is for wav, ogg and chained");
    if (link.tone.channels == 1 && (link.leftOnly || link.rightFrequency || link.rightLevel)) {
      throw Failure("--left-only, --right-freq and --right-level want --channels 2");
    }
  }
  return args;
}

bool Run(const Arguments& args) {
  // For truncate this is the byte count, not a path, so that branch indexes positional instead.
  const std::string& out = args.positional.back();
  const SoundOptions& first = args.links.front();
  if (args.command == "wav") return olmtest::WriteWav(out, first.Make(), args.bits);
  if (args.command == "ogg") return olmtest::WriteOgg(out, first.Make(), args.quality);
  if (args.command == "chained") {
    std::vector<olmtest::Samples> links;
    for (const SoundOptions& link : args.links) links.push_back(link.Make());
    // A single link is written twice, so the output is chained even without --then.
    if (links.size() == 1) links.push_back(links.front());
    return olmtest::WriteChainedOgg(out, links, args.quality);
  }
  if (args.command == "truncate") {
    // 1e15 is below 2^53, so whole numbers in this range are exact as doubles and the floor test
    // is reliable.
    const double bytes = ParseNumber("BYTES", args.positional[2].c_str(), 0, 1e15);
    if (bytes != std::floor(bytes)) throw Failure("BYTES wants a whole number");
    // Returning false would make main name positional.back(), here the byte count, as the file it
    // could not write.
    if (!olmtest::WriteTruncatedCopy(args.positional[0], args.positional[1], static_cast<size_t>(bytes))) {
      throw Failure("cannot cut '" + args.positional[0] + "' at " + args.positional[2] +
                    " bytes: it does not open or is shorter");
    }
    return true;
  }
  if (args.command == "empty") return olmtest::WriteEmptyFile(out);
  if (args.command == "notogg") return olmtest::WriteNotOgg(out, args.random ? olmtest::NotOgg::kRandomBytes : olmtest::NotOgg::kText);
  // The last two writers take a Tone, not Samples, so they have no use for --music, which Parse
  // refuses for them.
  const olmtest::Tone tone = first.FullTone();
  if (args.command == "lyingwav") return olmtest::WriteLyingWav(out, tone, args.lie);
  // Reached only for unsupportedwav, since Parse rejects unknown names. A command added to
  // kCommands needs its own branch above, or it ends up here.
  return olmtest::WriteUnsupportedWav(out, tone, args.format);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments args = Parse(argc, argv);
    if (args.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!Run(args)) {
      std::fprintf(stderr, "olmsoundgen: cannot write '%s'\n", args.positional.back().c_str());
      return 1;
    }
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "olmsoundgen: %s (see olmsoundgen --help)\n", failure.Message.c_str());
    return 2;
  }
}
