/*
 * Turns the command line into an action, settings and an exit status, and builds the texts olmplay
 * shows; printing is left to the caller. ParseArguments finds each option in one of two local
 * tables whose lambdas write straight into the result's options, checking values through a Parser
 * that writes errors into the same result. The error text doubles as the failure flag, so the
 * first mistake ends the loop and the result keeps its initial kError and kExitUsage. Only after a
 * faultless pass is the action chosen.
 */
#include "Options.h"

#include <AL/al.h>
#include <SoundSystem.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace olmplay {

namespace {

struct DistanceModelName {
  const char* name;
  int model;
};

// The one list of model names: the lookup, the error message and the help text all read it, so a
// row added here reaches all three.
constexpr DistanceModelName kDistanceModels[] = {
    {"none", AL_NONE},
    {"inverse", AL_INVERSE_DISTANCE},
    {"inverse-clamped", AL_INVERSE_DISTANCE_CLAMPED},
    {"linear", AL_LINEAR_DISTANCE},
    {"linear-clamped", AL_LINEAR_DISTANCE_CLAMPED},
    {"exponent", AL_EXPONENT_DISTANCE},
    {"exponent-clamped", AL_EXPONENT_DISTANCE_CLAMPED},
};

std::string DistanceModelList() {
  std::string list;
  for (const DistanceModelName& entry : kDistanceModels) {
    if (!list.empty()) list += ", ";
    list += entry.name;
  }
  return list;
}

// A whole text as a finite number; from_chars, unlike strtod, ignores the
// locale and takes no hex or blanks. A leading '+' is allowed as people type it.
std::optional<double> ToNumber(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // After a '+' there must be something other than a '-', which from_chars would accept by itself:
  // "+-5" would otherwise read as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "1.5s" is caught by comparing the
  // end. It does accept "inf" and "nan", which only the isfinite test turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The same rules as ToNumber for integers. "3.0" is refused because reading stops at the dot, and
// a value too large for long long comes back as nothing too, so it is reported as not being a
// whole number.
std::optional<long long> ToWhole(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives one part more than there are separators, empty parts included: "1,,2" gives "1", "" and
// "2", and an empty text gives one empty part. The parts are views into the caller's text and must
// not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Checks option values and records what is wrong with them. Number and Whole return nothing after
// a failure, so a caller stores a value only when there is one and need not report the error
// itself.
class Parser {
 public:
  explicit Parser(ParseResult& result) : result_(result) {}

  bool Failed() const { return !result_.error.empty(); }

  // Keeps the first error and drops later ones, so the message names the mistake that came first
  // on the command line. The text is never empty, which Failed relies on.
  void Fail(const std::string& option, const std::string& what) {
    if (Failed()) return;
    result_.error = "olmplay: " + option + ": " + what;
  }
  // For messages that do not fit the "option: what" pattern, such as an unknown option; the
  // program's name is still put in front.
  void FailLine(const std::string& line) {
    if (Failed()) return;
    result_.error = "olmplay: " + line;
  }

  // Both bounds are allowed values. The text is compared as a double and narrowed to float only
  // afterwards, so a volume just above 1 is refused before rounding could bring it down to 1.
  std::optional<float> Number(const std::string& option, const std::string& text, double low, double high) {
    const std::optional<double> value = ToNumber(text);
    if (!value) {
      Fail(option, Quoted(text) + " is not a number");
      return std::nullopt;
    }
    if (*value < low || *value > high) {
      // The largest double stands for "no upper limit". A finite number cannot exceed it, so the
      // value can only be too low here, and the message leaves out the meaningless upper bound.
      if (high == std::numeric_limits<double>::max()) {
        Fail(option, Quoted(text) + " is below " + Format(low));
      } else {
        Fail(option, Quoted(text) + " is not between " + Format(low) + " and " + Format(high));
      }
      return std::nullopt;
    }
    return static_cast<float>(*value);
  }

  // Both bounds are allowed values. They must themselves fit an int, since the cast at the end
  // relies on the range check to lose nothing.
  std::optional<int> Whole(const std::string& option, const std::string& text, long long low, long long high) {
    const std::optional<long long> value = ToWhole(text);
    if (!value) {
      Fail(option, Quoted(text) + " is not a whole number");
      return std::nullopt;
    }
    if (*value < low || *value > high) {
      Fail(option, Quoted(text) + " is not between " + std::to_string(low) + " and " + std::to_string(high));
      return std::nullopt;
    }
    return static_cast<int>(*value);
  }

 private:
  // Writes a bound as people would: to_string gives "1.000000", dropping the zeros leaves "1." and
  // then the dot goes, giving "1". The dot stops the erasing, so zeros of the whole part stay: 10
  // remains "10".
  static std::string Format(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
  }

  // Not owned: the result must outlive the parser.
  ParseResult& result_;
};

}  // namespace

// Groups count from 0, so the number needed is the highest index plus one: sounds in group 2 and a
// volume for group 5 need 6. With neither option given it is 1, for group 0.
int Options::GroupCount() const {
  int highest = group;
  for (const auto& entry : groupVolumes) highest = std::max(highest, entry.first);
  return highest + 1;
}

// Matches the exact spelling, case included. AL_NONE is 0, so test whether the result holds a
// value, not whether the model is nonzero: "none" is a real choice.
std::optional<int> DistanceModelByName(const std::string& name) {
  for (const DistanceModelName& entry : kDistanceModels) {
    if (name == entry.name) return entry.model;
  }
  return std::nullopt;
}

ParseResult ParseArguments(int argc, const char* const* argv) {
  ParseResult result;
  // The option lambdas below write through this reference, so settings given before an error stay
  // in the result; a caller must look at the action before using them.
  Options& o = result.options;
  Parser parser(result);
  constexpr double kAny = std::numeric_limits<double>::max();
  constexpr long long kIntMin = std::numeric_limits<int>::min();
  constexpr long long kIntMax = std::numeric_limits<int>::max();

  // Options that take a value: each stores what the text means.
  using Store = std::function<void(const std::string& option, const std::string& value)>;
  struct ValueOption {
    const char* name;
    Store store;
  };
  // A lambda reports a bad value through the parser and leaves its setting alone, or stores the
  // checked one. A repeated option replaces the earlier value, except --group-volume and --path,
  // which append in the order given. The lambdas hold references to this call's locals and must
  // not outlive it.
  const ValueOption valueOptions[] = {
      {"--fade-in", [&](auto& n, auto& v) { if (auto x = parser.Number(n, v, 0.0, kAny)) o.fadeIn = *x; }},
      {"--fade-out", [&](auto& n, auto& v) { if (auto x = parser.Number(n, v, 0.0, kAny)) o.fadeOut = *x; }},
      {"--volume", [&](auto& n, auto& v) { if (auto x = parser.Number(n, v, 0.0, 1.0)) o.volume = *x; }},
      {"--pitch", [&](auto& n, auto& v) {
         const std::optional<double> value = ToNumber(v);
         if (!value) return parser.Fail(n, Quoted(v) + " is not a number");
         // Number's bounds are inclusive, so it could not refuse 0 itself; the check is made here
         // instead.
         if (*value <= 0.0) return parser.Fail(n, Quoted(v) + " is not above 0");
         o.pitch = static_cast<float>(*value);
       }},
      {"--start", [&](auto& n, auto& v) { if (auto x = parser.Number(n, v, 0.0, kAny)) o.start = *x; }},
      {"--master", [&](auto& n, auto& v) { if (auto x = parser.Number(n, v, 0.0, 1.0)) o.master = *x; }},
      {"--group", [&](auto& n, auto& v) { if (auto x = parser.Whole(n, v, 0, kMaxGroup)) o.group = *x; }},
      {"--priority", [&](auto& n, auto& v) { if (auto x = parser.Whole(n, v, kIntMin, kIntMax)) o.priority = *x; }},
      {"--group-volume",
       [&](auto& n, auto& v) {
         // Splits at the first '=' of the value. "--group-volume=3=0.5" works as well, because the
         // main loop has by then cut the name off at its own first '=' and passes "3=0.5".
         const size_t at = v.find('=');
         if (at == std::string::npos) return parser.Fail(n, Quoted(v) + " is not N=V (group=volume)");
         const auto index = parser.Whole(n, v.substr(0, at), 0, kMaxGroup);
         // The volume is read only once the group is good, and the pair is stored only when both
         // are.
         const auto volume = index ? parser.Number(n, v.substr(at + 1), 0.0, 1.0) : std::nullopt;
         if (index && volume) o.groupVolumes.emplace_back(*index, *volume);
       }},
      {"--position",
       [&](auto& n, auto& v) {
         const std::vector<std::string_view> parts = Split(v, ',');
         std::array<float, 3> xyz{};
         // The size test in the condition keeps a longer list from writing past xyz: with any
         // other count the loop does not run and the check below reports it. An empty part, as in
         // "1,,2", fails as not a number.
         for (size_t i = 0; i < parts.size() && parts.size() == 3; ++i) {
           const std::optional<double> value = ToNumber(parts[i]);
           if (!value) return parser.Fail(n, Quoted(parts[i]) + " is not a number");
           xyz[i] = static_cast<float>(*value);
         }
         if (parts.size() != 3) return parser.Fail(n, Quoted(v) + " is not three numbers X,Y,Z");
         o.position = xyz;
       }},
      {"--distance-model",
       [&](auto& n, auto& v) {
         // A bad name leaves this empty, which is also the state of an option never given; the
         // recorded error is what tells the two apart.
         o.distanceModel = DistanceModelByName(v);
         if (!o.distanceModel) parser.Fail(n, Quoted(v) + " is not one of " + DistanceModelList());
       }},
      {"--path",
       [&](auto& n, auto& v) {
         if (v.empty()) return parser.Fail(n, "the folder is empty");
         o.paths.push_back(v);
       }},
      {"--log",
       [&](auto& n, auto& v) {
         // The last slash divides folder from name: "logs/run.html" gives "logs" and "run.html". A
         // value ending in a slash has no name and is refused. Both settings are stored together,
         // so having a directory means having a name.
         const size_t slash = v.rfind('/');
         const std::string name = slash == std::string::npos ? v : v.substr(slash + 1);
         if (name.empty()) return parser.Fail(n, Quoted(v) + " names no file (give DIR/NAME)");
         // "/log.html" lies in the root folder; a bare name in the current one.
         o.logDirectory = slash == std::string::npos ? "." : slash == 0 ? "/" : v.substr(0, slash);
         o.logName = name;
       }},
      {"--device",
       [&](auto& n, auto& v) {
         if (v.empty()) return parser.Fail(n, "the device name is empty");
         o.device = v;
       }},
      {"--duration", [&](auto& n, auto& v) {
         const std::optional<double> value = ToNumber(v);
         if (!value) return parser.Fail(n, Quoted(v) + " is not a number");
         if (*value <= 0.0) return parser.Fail(n, Quoted(v) + " is not above 0");
         o.duration = *value;
       }},
  };
  struct FlagOption {
    const char* name;
    std::function<void()> set;
  };
  // These are only noted during the loop and weighed after it, so a mistake elsewhere on the line
  // is still reported even when --help is present.
  bool help = false;
  bool version = false;
  bool listDevices = false;
  const FlagOption flagOptions[] = {
      {"--stream", [&] { o.stream = true; }},
      {"--stream-always", [&] { o.stream = o.streamAlways = true; }},
      {"--loop", [&] { o.loop = true; }},
      {"--help", [&] { help = true; }},
      {"-h", [&] { help = true; }},
      {"--version", [&] { version = true; }},
      {"--list-devices", [&] { listDevices = true; }},
  };

  bool optionsEnded = false;
  // Starts at 1 to pass over the program's name. Files and options may be mixed freely, and the
  // loop stops at the first error.
  for (int i = 1; i < argc && !parser.Failed(); ++i) {
    const std::string argument = argv[i];
    // "-" alone is a file name like any other; "--" ends the options.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      o.files.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // For an argument without '=' this is npos, and substr then takes the whole argument as the
    // name.
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const FlagOption* flag = nullptr;
    for (const FlagOption& f : flagOptions) {
      if (name == f.name) flag = &f;
    }
    if (flag != nullptr) {
      // A flag with '=' is refused even when nothing follows it, so "--loop=" is an error and not
      // a plain --loop.
      if (equals != std::string::npos) {
        parser.FailLine(name + " takes no value");
      } else {
        flag->set();
      }
      continue;
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& v : valueOptions) {
      if (name == v.name) option = &v;
    }
    if (option == nullptr) {
      parser.FailLine("unknown option " + Quoted(name) + " (see olmplay --help)");
      continue;
    }
    if (equals != std::string::npos) {
      // The value may be empty, as in "--path="; it is for the option's own lambda to refuse that.
      option->store(name, argument.substr(equals + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--position -1,0,0" works. It also
      // means that "--volume --loop" reads "--loop" as the volume and fails as not a number. The
      // increment keeps the loop from handling the value again.
      option->store(name, argv[++i]);
    } else {
      parser.FailLine(name + " needs a value");
    }
  }

  if (parser.Failed()) return result;
  result.status = kExitOk;
  // Help wins over the version, and both over the device list, whatever their order on the line.
  // None of the three needs a file, so they are tested before the check for one.
  if (help) {
    result.action = Action::kHelp;
  } else if (version) {
    result.action = Action::kVersion;
  } else if (listDevices) {
    result.action = Action::kListDevices;
  } else if (o.files.empty()) {
    // The action is still kError here; only the status set to kExitOk above has to be put back.
    result.status = kExitUsage;
    result.error = "olmplay: no files to play (see olmplay --help)";
  } else {
    result.action = Action::kPlay;
  }
  return result;
}

// The limits, such as group 0 to 255, and the exit statuses are written out in the text, so a
// change to kMaxGroup or the kExit constants must be repeated here. Only the distance models are
// filled in from their table.
std::string HelpText() {
  return "Usage: olmplay [options] FILE...\n"
         "Plays every FILE (WAV or Ogg Vorbis) at once through the OLMSound library\n"
         "and ends when all of them have ended.\n"
         "\n"
         "Options:\n"
         "  --stream               stream Ogg files instead of decoding them whole\n"
         "  --stream-always        stream every file, WAV files too (which the\n"
         "                         library refuses)\n"
         "  --loop                 repeat until stopped (--duration, Ctrl-C)\n"
         "  --fade-in S            fade in over S seconds\n"
         "  --fade-out S           fade out over S seconds when stopped\n"
         "  --volume V             each sound's volume, 0 to 1\n"
         "  --pitch P              play at P times the normal rate (2: an octave up)\n"
         "  --start S              start S seconds into each file\n"
         "  --group N              put the sounds in volume group N (0 to 255)\n"
         "  --group-volume N=V     set group N's volume to V (repeatable)\n"
         "  --master V             the master volume, 0 to 1\n"
         "  --priority P           play with priority P (larger is less important)\n"
         "  --position X,Y,Z       positional sounds placed at X,Y,Z\n"
         "  --distance-model NAME  " +
         DistanceModelList() +
         "\n"
         "  --path DIR             also look for files in DIR (repeatable)\n"
         "  --log DIR/NAME         write the library's HTML log to DIR/NAME\n"
         "  --duration S           stop after S seconds, with the fade-out\n"
         "  --device NAME          play on the output device NAME (see --list-devices)\n"
         "  --list-devices         list the output devices and exit\n"
         "  -h, --help             show this help and exit\n"
         "  --version              show the version and exit\n"
         "\n"
         "Ctrl-C stops every sound with the fade-out; a second Ctrl-C quits at once.\n"
         "\n"
         "Progress goes to standard output: one line redrawn in place on a terminal,\n"
         "else a line when a sound starts and when it ends. olmplay's errors go to\n"
         "standard error, and so do the library's own reports: \"ERROR: Beg\" and\n"
         "\"ERROR: End\" there are its normal shut-down trace, not failures.\n"
         "\n"
         "The library plays on the OpenAL device \"Generic Software\" where there is\n"
         "one, else on the system's default output; --device (or OLMSOUND_DEVICE)\n"
         "names another. When no device opens, olmplay says how to find one.\n"
         "\n"
         "Exit status: 0 done, 1 no device or a file not found or refused,\n"
         "2 a bad command line, 130 quit by a second Ctrl-C.\n";
}

// Complete lines ready for standard error, each with the program's name in front and the last one
// ended too, so a caller adds nothing.
std::string NoDeviceText() {
  return "olmplay: no sound output device could be opened\n"
         "olmplay: olmplay --list-devices lists the devices; --device NAME (or OLMSOUND_DEVICE=NAME) picks one\n"
         "olmplay: with none listed, check that the system plays sound (PulseAudio: pactl info; ALSA: aplay -l)\n"
         "olmplay: a device named \"Generic Software\" is made in ~/.config/alsoft.conf (or the file ALSOFT_CONF\n"
         "olmplay: names), with or without PulseAudio, by:\n"
         "olmplay:   [general]\n"
         "olmplay:   drivers = alsa\n"
         "olmplay:   [alsa]\n"
         "olmplay:   custom-devices = Generic Software=default\n";
}

// Replaces whatever text held. With no device the text becomes the message itself, so the return
// value is what tells a list from a complaint.
bool ListDevices(std::string& text) {
  const std::vector<std::string> names = olmsound::CSoundSystem::ListOutputDevices();
  text.clear();
  for (const std::string& name : names) text += name + "\n";
  if (names.empty()) text = "olmplay: no output device found\n";
  return !names.empty();
}

std::string VersionText() { return std::string("olmplay ") + OLMPLAY_VERSION + "\n"; }

}  // namespace olmplay
