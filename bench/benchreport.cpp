// benchreport: turns what bench/run.sh collected into bench/RESULTS.md.
//
//   benchreport META RAW UPDATE_CSV > RESULTS.md
//
// META holds "key<TAB>value" lines (machine, versions, run settings). RAW
// holds the benchmark programs' lines, each prefixed by its round number.
// UPDATE_CSV is Google Benchmark's CSV output of olmbench_update with the
// median, min and max aggregates (or, from one repetition, the runs alone). Every ratio is taken pair by pair (or round
// by round) before its median, so slow drifts of the machine cancel.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The common result type for the report's figures. The fields start as NaN and Count as 0, so a
// figure with no samples prints as "n/a" through Fixed and Cell and reads as not measured in
// Verdict, with no special handling in between.
struct Stats {
  double Median = NAN;
  double Min = NAN;
  double Max = NAN;
  size_t Count = 0;
};

// Takes its argument by value because it filters and sorts it; the caller's list keeps its order.
// With 3, NaN, 1, 2 and 10 the NaN goes, four values stay, and the result is median 2.5, min 1,
// max 10, Count 4.
Stats Summarise(std::vector<double> values) {
  Stats s;
  // NaN has to go before the sort: it compares false with everything, which breaks the ordering
  // std::sort relies on. Dropping it also means that a ratio with an unmeasured side leaves the
  // sample instead of spoiling the median. Infinite values stay in.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  // Count is taken after the filtering, so the counts printed in the tables are those of usable
  // samples, not of lines read.
  s.Count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Integer halves: with n = 5 the median is values[2]; with n = 4 it is the mean of values[1] and
  // values[2].
  s.Median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  s.Min = values.front();
  s.Max = values.back();
  return s;
}

// Turns a number into table text. NaN becomes "n/a" here, so callers may pass ratios of unmeasured
// figures straight in.
std::string Fixed(double value, int digits) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// "median (min–max)" scaled by `scale`.
std::string Cell(const Stats& s, int digits, double scale = 1.0) {
  // Count decides, not the median. ReadUpdate therefore has to set Count on what it fills in by
  // hand, or its figures would print as "n/a". With scale 1000 and two digits, a median of 0.01234
  // s prints as 12.34, in milliseconds.
  if (s.Count == 0) return "n/a";
  return Fixed(s.Median * scale, digits) + " (" + Fixed(s.Min * scale, digits) + "–" + Fixed(s.Max * scale, digits) + ")";
}

// Reads the key and value lines into a map. The split is at the first tab, so a value may hold
// further tabs; a line without a tab is ignored, and a repeated key keeps its last value. A file
// that can't be opened gives an empty map, which the report shows as "n/a" entries.
std::map<std::string, std::string> ReadMeta(const char* path) {
  std::map<std::string, std::string> meta;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) meta[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return meta;
}

// Looks a key up without inserting it. An absent key and an empty value both give "n/a", so a
// table cell is not left blank.
std::string Meta(const std::map<std::string, std::string>& meta, const std::string& key) {
  const auto found = meta.find(key);
  return found != meta.end() && !found->second.empty() ? found->second : "n/a";
}

// The fallback stands in for an absent key alone; a value that is present goes through atof as it
// is. Callers choose the fallback by what they need: NAN makes the derived figure print as "n/a",
// 60.0 assumes the length of the 60-second file.
double MetaNumber(const std::map<std::string, std::string>& meta, const std::string& key, double fallback) {
  const auto found = meta.find(key);
  return found != meta.end() ? std::atof(found->second.c_str()) : fallback;
}

// One load beside the limit's: wall and calling-thread CPU seconds and
// minor page faults of each.
struct LoadPair {
  // The round ties together loads from the same process. CrossRatio groups by it before it matches
  // the loads of two contenders by position.
  int Round;
  std::string File, Contender;
  double Wall, LimitWall, Cpu, LimitCpu, Faults, LimitFaults;
};
// Instructions of one load and of the limit's, from callgrind.
struct Instructions {
  // Here a record carries no round: the counts are shown one row per record, without a median.
  std::string File, Contender;
  double Own, Limit;
};
// One contender's run of Count streams in one round. Cpu and Wall are seconds over the same
// window, so Cpu / Wall is the cost the tables show. The run of the device alone has Count 0 and
// the contender "idle".
struct StreamRun {
  int Round, Count;
  std::string Contender;
  double Cpu, Wall;
  int Advancing, Underruns;
};
// Before, Peak, After and Steady are in units of 1024 bytes, while Pcm is in bytes; MemoryFigures
// multiplies by 1024 before it divides the one by the other.
struct MemoryRun {
  std::string Contender;
  double Before, Peak, After, Steady, Pcm;
};
// One start of the kind Name. Latency is the time to the first sound and Call the length of the
// Play call, both in seconds; the tables scale them by 1000.
struct LatencyEvent {
  std::string Name;
  double Latency, Call;
};
// One LoadSound on Count processors beside the limit's on one, in the same
// turn: wall and process CPU seconds. Skipped counts exceed the machine.
struct ParallelPair {
  // Each record carries its own limit load, so wall and CPU ratios can be formed inside the turn
  // before a median is taken.
  int Count;
  double Wall, Cpu, LimitWall, LimitCpu;
};
// Another thread's calls of one kind in one phase of the stall run.
struct StallCalls {
  // Phase is "idle", "between" or "play", and Call is "IsState" or "SetVolume"; Stall looks
  // records up by exactly these words. Calls and Over are numbers of calls, Longest and P99 are
  // seconds.
  std::string Phase, Call;
  double Calls, Longest, P99, Over;
};
// One LoadSound and Release of a file beside Count other registered buffers:
// a load that decodes ("new") or one that shares ("shared"); thread CPU and
// wall seconds.
struct RegistryLoad {
  // The number of other buffers registered during the load, not a number of loads. RegistryLoads
  // groups by it and compares the smallest with the largest.
  int Count;
  std::string Kind;
  double Cpu, Wall;
};
// A contender that could not start all its streams.
struct Unstarted {
  // The number of streams asked for; Started is how many of them came up. Such a record gives the
  // count a row in the streaming table even if no run was recorded for it.
  int Count;
  std::string Contender;
  int Started;
};

// The RAW file sorted by kind of figure. The vectors keep the order of the lines, and that order
// carries meaning: CrossRatio and Latency match the k-th entry of one contender with the k-th of
// another, so sorting or filtering these lists would pair measurements from different turns.
struct Raw {
  std::vector<LoadPair> Loads;
  std::vector<Instructions> Counts;
  std::vector<StreamRun> Streams;
  std::vector<MemoryRun> Memory;
  std::vector<LatencyEvent> Latency;
  std::vector<ParallelPair> Parallel;
  std::map<int, int> ParallelSkipped;  // count -> the machine's processors
  std::vector<double> StallPlays;
  std::vector<StallCalls> Stall;
  std::vector<Unstarted> Unstartable;
  std::vector<RegistryLoad> Registry;
};

// Carries a figure marked "nan" on as NaN. The entry then keeps its place in the list, so matching
// by position still works, and Summarise drops it at the end.
double Number(const std::string& word) { return word == "nan" ? NAN : std::atof(word.c_str()); }

// Splits each line at white space and files it by its second word and its number of words. A line
// that fits no known shape is skipped without a message, so a change to what a benchmark program
// prints needs the matching change here, or its figures vanish from the report. Names of files and
// contenders can't hold spaces.
Raw ReadRaw(const char* path) {
  Raw raw;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Both w[0] and w[1] are read below, so a blank line or a lone word has to stop here.
    if (w.size() < 2) continue;
    const int round = std::atoi(w[0].c_str());
    const std::string& figure = w[1];
    // The braces fill the struct by position, so the order of the fields in LoadPair must stay the
    // order of the words on the line: each of the contender's figures is followed by the limit's.
    // The word count is checked first, which keeps the indices within the vector.
    if (figure == "load" && w.size() == 10) {
      raw.Loads.push_back({round, w[2], w[3], Number(w[4]), Number(w[5]), Number(w[6]), Number(w[7]), Number(w[8]),
                           Number(w[9])});
    } else if (figure == "callgrind" && w.size() == 6) {
      raw.Counts.push_back({w[2], w[3], Number(w[4]), Number(w[5])});
    } else if (figure == "stream" && w.size() == 8) {
      raw.Streams.push_back({round, std::atoi(w[2].c_str()), w[3], Number(w[4]), Number(w[5]), std::atoi(w[6].c_str()),
                             std::atoi(w[7].c_str())});
    } else if (figure == "memory" && w.size() == 8) {
      raw.Memory.push_back({w[2], Number(w[3]), Number(w[4]), Number(w[5]), Number(w[6]), Number(w[7])});
    } else if (figure == "latency" && w.size() == 5) {
      raw.Latency.push_back({w[2], Number(w[3]), Number(w[4])});
    } else if (figure == "parallel" && w.size() == 7) {
      raw.Parallel.push_back({std::atoi(w[2].c_str()), Number(w[3]), Number(w[4]), Number(w[5]), Number(w[6])});
    } else if (figure == "parallel" && w.size() == 5 && w[3] == "skipped") {
      // A second shape of the "parallel" line: five words with "skipped" in fourth place, then the
      // machine's processor count. It goes to a map by count, so repeats of it from later rounds
      // collapse into one entry.
      raw.ParallelSkipped[std::atoi(w[2].c_str())] = std::atoi(w[4].c_str());
    } else if (figure == "stall" && w.size() == 4 && w[2] == "play") {
      // The third word tells the two "stall" shapes apart: "play" gives the length of one Play
      // call, "call" the summary of one kind of call in one phase.
      raw.StallPlays.push_back(Number(w[3]));
    } else if (figure == "stall" && w.size() == 9 && w[2] == "call") {
      raw.Stall.push_back({w[3], w[4], Number(w[5]), Number(w[6]), Number(w[7]), Number(w[8])});
    } else if (figure == "registry" && w.size() == 6) {
      raw.Registry.push_back({std::atoi(w[2].c_str()), w[3], Number(w[4]), Number(w[5])});
    } else if (figure == "stream-unstarted" && w.size() == 5) {
      raw.Unstartable.push_back({std::atoi(w[2].c_str()), w[3], std::atoi(w[4].c_str())});
    }
  }
  return raw;
}

// Google Benchmark's CSV: name, iterations, real_time, cpu_time, time_unit,
// ...; the aggregates are rows named <benchmark>_median, _min, _max.
struct Aggregates {
  Stats Cpu;  // microseconds
};

// Splits one CSV line, keeping commas inside quotes: the line "a,b",1 gives the two fields a,b and
// 1. The quotes themselves are dropped. The last field is added after the loop, since no comma
// follows it, so even an empty line gives one empty field.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(field);
  return fields;
}

// Brings times to one unit, so that rows of benchmarks reported in different units can be
// compared: 1500 ns gives 1.5 and 2 ms gives 2000. A unit not listed, "us" among them, passes
// through unchanged.
double ToMicroseconds(double value, const std::string& unit) {
  if (unit == "ns") return value / 1000.0;
  if (unit == "ms") return value * 1000.0;
  if (unit == "s") return value * 1e6;
  return value;
}

// Gathers the rows of each benchmark under its bare name, the key that Find is asked for. Median,
// min and max arrive on separate rows and are put together in one entry; the map operator creates
// the entry at the first of them.
std::map<std::string, Aggregates> ReadUpdate(const char* path) {
  std::map<std::string, Aggregates> result;
  std::ifstream in(path);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (!header) {
      // Lines are passed over up to and including the one that begins with "name,"; data rows are
      // read after it. Without that header nothing is read and the result stays empty.
      header = line.rfind("name,", 0) == 0;
      continue;
    }
    const std::vector<std::string> f = SplitCsv(line);
    // Fields 3 and 4, the CPU time and its unit, are used below, so a row needs at least five.
    if (f.size() < 5) continue;
    std::string name = f[0];
    // Benchmark names contain underscores themselves, so the last part counts as a suffix only if
    // it is a known aggregate. "CreateSource/own_at_end" yields "end" and keeps its full name,
    // while "CreateSource/own_at_end_median" loses "_median".
    const size_t underscore = name.rfind('_');
    const std::string aggregate = underscore != std::string::npos ? name.substr(underscore + 1) : "";
    // Mean, stddev and cv are recognised although no figure is taken from them. Otherwise their
    // rows would count as plain runs and get entries of their own under names such as
    // "DecodeBlock_mean".
    const bool isAggregate = aggregate == "median" || aggregate == "min" || aggregate == "max" || aggregate == "mean" ||
                             aggregate == "stddev" || aggregate == "cv";
    if (isAggregate) name = name.substr(0, underscore);
    // A benchmark with a fixed iteration count has it in its name.
    // "UpdatePass/fades/8/iterations:200" has to become "UpdatePass/fades/8", since the lookups
    // know nothing of the iteration count.
    if (const size_t iterations = name.find("/iterations:"); iterations != std::string::npos) name = name.substr(0, iterations);
    const double cpu = ToMicroseconds(std::atof(f[3].c_str()), f[4]);
    Aggregates& a = result[name];
    // Where a CSV holds both runs and aggregates, Google Benchmark writes the aggregates after the
    // runs, so their values replace what a run left here.
    if (!isAggregate) {
      // One repetition gives no aggregates: the run is its own median.
      a.Cpu = Stats{cpu, cpu, cpu, 1};
      continue;
    }
    if (aggregate == "median") a.Cpu.Median = cpu;
    if (aggregate == "min") a.Cpu.Min = cpu;
    if (aggregate == "max") a.Cpu.Max = cpu;
    // Count is only a mark that there is a median to print, not the number of repetitions; Cell
    // would show "n/a" if it stayed 0.
    if (aggregate == "median") a.Cpu.Count = 1;
  }
  return result;
}

// Goals the figures are read against.
constexpr double kLoadGoal = 1.03;
// Judges the same ratio as the goal above, but for the 60-second Ogg file alone and more strictly:
// a ratio of 1.00 meets 1.03 and misses 0.95.
constexpr double kMappedLoadGoal = 0.95;
// Upper bound for the wall time over the sequential limit's in the same turn; 0.35 asks for nearly
// three times the limit's speed. The next constant bounds the CPU time spent to get there, and
// both have to hold.
constexpr double kParallelWallGoal = 0.35;
constexpr double kParallelCpuGoal = 1.10;
// From this many processors on, a count takes part in the parallel verdict. Of the counts Parallel
// prints, these are 4 and 8; 1 and 2 are shown without a goal.
constexpr int kParallelGoalProcessors = 4;
// Both streaming goals bound CPU seconds per wall second as a ratio within a round: this one
// against the raw ring, the next one against SFML.
constexpr double kStreamRawGoal = 1.15;
constexpr double kStreamSfmlGoal = 0.6;
// In microseconds, the unit ReadUpdate converts to. The pass has to stay below it, not merely
// reach it.
constexpr double kPassGoalUs = 1000.0;
// Bound on the growth of the cost per sound from 8 to 256 sounds, where 1 would be a perfectly
// linear pass.
constexpr double kPassFlatGoal = 1.2;
// Multiples of the file's PCM size, counted over the memory in use before the load. The steady and
// the peak figure are judged separately.
constexpr double kSteadyMemoryGoal = 1.05;
constexpr double kPeakMemoryGoal = 1.1;
// In milliseconds, whereas the recorded calls are in seconds, so they are multiplied by 1000
// before the comparison.
constexpr double kStallGoalMs = 2.0;
constexpr double kWavSdlGoal = 1.1;
constexpr double kRegistryGrowthGoal = 1.1;

// `value` is what the verdict rests on: NaN when it was not measured.
std::string Verdict(double value, bool met) {
  // A comparison with NaN is false, so a figure that was not taken would otherwise come out as
  // "missed". Checking the value first keeps the two cases apart, whatever `met` says.
  if (std::isnan(value)) return "**not measured**";
  return met ? "**met**" : "**missed**";
}

// Holds the three parsed inputs and writes the report from them. Each section method prints its
// tables to standard output at once and adds its conclusions to Reading, which Print writes out
// last. The calculation methods are const and leave the data alone; those that form ratios do so
// within a pair, turn or round and hand them to Summarise.
struct Report {
  std::map<std::string, std::string> MetaData;
  Raw Data;
  std::map<std::string, Aggregates> Update;
  // The sentences for the closing list, in the order the sections added them. Reordering the calls
  // in Print reorders this list as well.
  std::vector<std::string> Reading;

  // A name without an entry here is returned as it stands, so a new contender still gets a row
  // label.
  std::string ContenderName(const std::string& c) const {
    if (c == "olm") return "OLMSound `LoadSound` (whole)";
    if (c == "sfml") return "SFML `sf::SoundBuffer::loadFromFile`";
    if (c == "sdl") return "SDL_mixer `Mix_LoadWAV`";
    return c;
  }

  // Lists each file once, in the order of its first appearance in RAW; that order becomes the
  // order of the subsections in the report.
  std::vector<std::string> LoadFiles() const {
    std::vector<std::string> files;
    for (const LoadPair& p : Data.Loads) {
      if (std::find(files.begin(), files.end(), p.File) == files.end()) files.push_back(p.File);
    }
    return files;
  }

  // Divides inside each pair and only then takes the median. Two pairs of 10 against 10 ms and 22
  // against 20 ms give 1.0 and 1.1, hence 1.05, however much slower the machine was during the
  // second pair. No matching pair gives NaN with Count 0.
  Stats LoadRatio(const std::string& file, const std::string& contender, bool wall = false) const {
    std::vector<double> ratios;
    for (const LoadPair& p : Data.Loads) {
      if (p.File == file && p.Contender == contender) ratios.push_back(wall ? p.Wall / p.LimitWall : p.Cpu / p.LimitCpu);
    }
    return Summarise(ratios);
  }

  // Turn by turn, the CPU time of `a`'s load over `b`'s: the loaders take
  // turns in one process, so the k-th load of each in a round's process
  // belong to the same turn.
  Stats CrossRatio(const std::string& file, const std::string& a, const std::string& b) const {
    // The times are collected per round in the order of the RAW lines; the position within a
    // round's list is the turn.
    std::map<int, std::vector<double>> timesA;
    std::map<int, std::vector<double>> timesB;
    for (const LoadPair& p : Data.Loads) {
      if (p.File != file) continue;
      if (p.Contender == a) timesA[p.Round].push_back(p.Cpu);
      if (p.Contender == b) timesB[p.Round].push_back(p.Cpu);
    }
    std::vector<double> ratios;
    for (const auto& [round, times] : timesA) {
      const auto other = timesB.find(round);
      // A round in which the other loader did not run has nothing to compare with and is left out,
      // rather than matched with another round's times.
      if (other == timesB.end()) continue;
      // Stops at the shorter list. With times 2 and 3 for one loader and only 4 for the other, the
      // round gives the single ratio 0.5.
      for (size_t i = 0; i < times.size() && i < other->second.size(); ++i) ratios.push_back(times[i] / other->second[i]);
    }
    return Summarise(ratios);
  }

  // Prints one table per file, then the comparison with the peers and the instruction counts, and
  // adds the verdicts. Which goals a file is held to depends on its name: "music60" exactly, names
  // that continue "music60", names that begin with "wav", and the rest.
  void Loads() {
    std::printf("## 1. Whole-file load\n\n");
    // Picks the paragraph that describes the run. META has to hold exactly these words for the
    // text to say that all loaders shared a process.
    const bool together = Meta(MetaData, "load.peers") == "one process";
    std::printf(
        "%s The limit is a plain `ov_read` loop (for FLAC, Opus and MP3 a plain `sf_readf_short` loop, the library "
        "alone against it) into a freshly allocated buffer, then one `alBufferData`. Every loader's free is on its "
        "clock: OLMSound's `Release` (which empties the registry entry, so the next load decodes again), the "
        "`sf::SoundBuffer`'s destruction, `Mix_FreeChunk`, and the limit's `free` and `alDeleteBuffers`. SFML's "
        "loads run with SFML's own OpenAL context current on the loading thread alone "
        "(`ALC_EXT_thread_local_context`), the library's staying current for the process; the limit's buffers land "
        "on the library's device. SDL_mixer is opened at the file's own rate and channel count, so `Mix_LoadWAV` "
        "neither resamples nor up-mixes. The loading thread is pinned to one processor, so the library decodes "
        "on one. The times are the loading thread's CPU time, which the machine's other work does not inflate "
        "(wall-clock time beside it), in milliseconds, median (min–max). Every block of 64 KiB or more is a "
        "fresh mapping (`mallopt(M_MMAP_THRESHOLD)`), so each load touches new memory as a first load does; the "
        "page faults per load show it.\n\n",
        together ? "OLMSound, SFML, SDL_mixer and the limit load the file whole in one process (bench/peerbench.cpp), "
                   "taking turns load by load, the first of each turn rotating, with every device open."
                 : "The peer program was not built (it needs both SFML and SDL_mixer): OLMSound loads the file whole "
                   "in turns with the limit alone, and the peers' rows are missing.");
    const std::vector<std::string> files = LoadFiles();
    // The main goals rest on this file, so its absence is stated in the closing list as not
    // measured instead of leaving the goals out. The other files are still reported below.
    if (std::find(files.begin(), files.end(), "music60") == files.end()) {
      std::printf("No whole-file load of the 60-second Ogg file ran.\n\n");
      Reading.push_back("Whole-file load of the 60-second file against the limit and the peers, and the mapped "
                        "load single-threaded (goals ≤ " + Fixed(kLoadGoal, 2) + "×, < 1 against both peers, ≤ " +
                        Fixed(kMappedLoadGoal, 2) + "× the limit): " + Verdict(NAN, false) + ".");
    }
    for (const std::string& file : files) {
      // Without the length the fallback is NaN, and the real-time factor in the table becomes
      // "n/a".
      const double seconds = MetaNumber(MetaData, "file." + file + ".seconds", NAN);
      std::printf("### %s: %s\n\n", file.c_str(), Meta(MetaData, "file." + file).c_str());
      std::printf(
          "| Loader | CPU ms | real-time factor | wall ms | page faults | × its limit (pair by pair) | "
          "its limit's CPU ms, faults | pairs |\n|---|---|---|---|---|---|---|---|\n");
      for (const char* contender : {"olm", "sfml", "sdl"}) {
        // The limit's figures are gathered per contender as well, because each load was paired
        // with a limit load of its own; the rows of one table can therefore show slightly
        // different limits.
        std::vector<double> cpu, wall, faults, limitCpu, limitFaults;
        for (const LoadPair& p : Data.Loads) {
          if (p.File != file || p.Contender != contender) continue;
          cpu.push_back(p.Cpu);
          wall.push_back(p.Wall);
          faults.push_back(p.Faults);
          limitCpu.push_back(p.LimitCpu);
          limitFaults.push_back(p.LimitFaults);
        }
        const Stats t = Summarise(cpu);
        if (t.Count == 0) {
          std::printf("| %s | not run | | | | | | |\n", ContenderName(contender).c_str());
          continue;
        }
        // The real-time factor is seconds of audio per second of CPU: a 60-second file loaded in a
        // median of 0.2 s gives 300. The times are stored in seconds and scaled by 1000 for the
        // milliseconds columns; the ratio column comes from LoadRatio, not from dividing the two
        // medians shown.
        std::printf("| %s | %s | %s | %s | %s | %s | %s, %s | %zu |\n", ContenderName(contender).c_str(),
                    Cell(t, 2, 1000.0).c_str(), Fixed(seconds / t.Median, 0).c_str(), Cell(Summarise(wall), 2, 1000.0).c_str(),
                    Fixed(Summarise(faults).Median, 0).c_str(), Cell(LoadRatio(file, contender), 3).c_str(),
                    Fixed(Summarise(limitCpu).Median * 1000.0, 2).c_str(), Fixed(Summarise(limitFaults).Median, 0).c_str(),
                    t.Count);
      }
      const Stats olm = LoadRatio(file, "olm");
      // The peers are compared by turn instead of through their limits: these two figures divide
      // the loads themselves. A peer that did not run leaves the result NaN, shown as "n/a" and
      // judged as not measured.
      const Stats sfml = CrossRatio(file, "olm", "sfml");
      const Stats sdl = CrossRatio(file, "olm", "sdl");
      std::printf("\nOLMSound against the peers, turn by turn (its load over the peer's in the same turn): ÷ SFML %s, "
                  "÷ SDL_mixer %s.\n\n",
                  Cell(sfml, 3).c_str(), Cell(sdl, 3).c_str());
      std::string counts;
      // They stay NaN if callgrind was not run for a loader, so the instruction ratios in the
      // closing sentence turn into "n/a".
      double olmCount = NAN;
      double sfmlCount = NAN;
      double sdlCount = NAN;
      for (const Instructions& c : Data.Counts) {
        if (c.File != file) continue;
        const double ratio = c.Own / c.Limit;
        counts += "| " + ContenderName(c.Contender) + " | " + Fixed(c.Own / 1e6, 2) + " | " + Fixed(c.Limit / 1e6, 2) +
                  " | " + Fixed(ratio, 4) + " |\n";
        (c.Contender == "olm" ? olmCount : c.Contender == "sfml" ? sfmlCount : sdlCount) = c.Own;
      }
      // The rows are collected first so that the heading and the table appear only if there are
      // counts for this file.
      if (!counts.empty()) {
        std::printf(
            "Instructions per load under callgrind (millions; the mean of three loads, the first of them cold), "
            "against the limit's in the same process:\n\n| Loader | instructions | limit's | × limit |\n"
            "|---|---|---|---|\n%s\n",
            counts.c_str());
      }
      // Built before the kinds of file are told apart, because two of the branches below use it as
      // their beginning.
      std::string line = "Whole-file load, " + file + ": `LoadSound` takes " + Fixed(olm.Median, 3) + "× the limit (" +
                         Fixed(olm.Min, 3) + "–" + Fixed(olm.Max, 3) + "; goal ≤ " + Fixed(kLoadGoal, 2) + "×: " +
                         Verdict(olm.Median, olm.Median <= kLoadGoal) + ")";
      // A name that begins with "music60" but goes on after it is held to the limit alone; the
      // comparison with the peers stays in the printed tables and out of the closing list.
      if (file.rfind("music60", 0) == 0 && file != "music60") {
        Reading.push_back(line + ".");
        continue;
      }
      // For these files the verdict rests on the ratio to SDL_mixer; the ratios to SFML and to the
      // limit are given without a goal.
      if (file.rfind("wav", 0) == 0) {
        Reading.push_back("Whole-file load, " + file + ": `LoadSound` takes " + Fixed(sdl.Median, 3) +
                          "× SDL_mixer's time, turn by turn (" + Fixed(sdl.Min, 3) + "–" + Fixed(sdl.Max, 3) +
                          "; goal ≤ " + Fixed(kWavSdlGoal, 1) + "×: " + Verdict(sdl.Median, sdl.Median <= kWavSdlGoal) +
                          "), " + Fixed(sfml.Median, 3) + "× SFML's and " + Fixed(olm.Median, 3) + "× the limit's.");
        continue;
      }
      // The goal needs both peers, so the sum of the two medians serves as the measured value: it
      // is NaN as soon as one of them is. The number itself is not used; the verdict comes from
      // the two comparisons.
      Reading.push_back(line + ", " + Fixed(sfml.Median, 3) + "× SFML and " + Fixed(sdl.Median, 3) +
                        "× SDL_mixer, turn by turn in one process (goal < 1 against both: " +
                        Verdict(sfml.Median + sdl.Median, sfml.Median < 1.0 && sdl.Median < 1.0) +
                        "). In instructions it runs " + Fixed(olmCount / sfmlCount, 4) + "× SFML's and " +
                        Fixed(olmCount / sdlCount, 4) + "× SDL_mixer's.");
      // The single-processor goal is judged from the CPU ratio already computed for this file, not
      // from a run of its own. The wall-clock ratio is added for information, from the same pairs.
      if (file == "music60") {
        Reading.push_back("Mapped load, single-threaded (one processor): `LoadSound` of the 60-second file takes " +
                          Fixed(olm.Median, 3) + "× the limit's CPU time, pair by pair (goal ≤ " +
                          Fixed(kMappedLoadGoal, 2) + "×: " + Verdict(olm.Median, olm.Median <= kMappedLoadGoal) +
                          "); wall time " + Fixed(LoadRatio(file, "olm", true).Median, 3) + "×.");
      }
    }
  }

  // Groups the loads by the number of registered buffers, prints a row for each number and judges
  // how far the decoding load slows down from the fewest to the most.
  void RegistryLoads() {
    // Beyond leaving out an empty section, this guarantees that the grouped map below has an
    // entry; begin and rbegin are dereferenced without another check.
    if (Data.Registry.empty()) return;
    std::printf(
        "### A load beside registered buffers\n\n"
        "`LoadSound` and `Release` of a 0.1 s WAV (22.05 kHz mono) while 0, 500 and 2000 other files' buffers are "
        "registered (small WAVs of their own, loaded before and kept), in one process on one pinned processor: a "
        "load that decodes (the file is not registered) and one that shares the buffer of a sound that keeps the "
        "file loaded. Thread CPU ms, median (min–max).\n\n"
        "| registered buffers | decoding load ms | sharing load ms | loads each |\n|---|---|---|---|\n");
    // An ordered map, so the rows come out by rising count, begin is the smallest count and rbegin
    // the largest.
    std::map<int, std::map<std::string, std::vector<double>>> cpu;
    for (const RegistryLoad& r : Data.Registry) cpu[r.Count][r.Kind].push_back(r.Cpu);
    // The reference isn't const because the lookups by kind may insert: a kind that was not
    // recorded becomes an empty list and prints as "n/a".
    for (auto& [count, kinds] : cpu) {
      const Stats fresh = Summarise(kinds["new"]);
      const Stats shared = Summarise(kinds["shared"]);
      std::printf("| %d | %s | %s | %zu |\n", count, Cell(fresh, 4, 1000.0).c_str(), Cell(shared, 4, 1000.0).c_str(),
                  fresh.Count);
    }
    std::printf("\n");
    const double first = Summarise(cpu.begin()->second["new"]).Median;
    const double last = Summarise(cpu.rbegin()->second["new"]).Median;
    // Compares the medians of the two ends only: 0.21 ms beside the most buffers against 0.20 ms
    // beside the fewest gives 1.05, within the goal. The sharing loads are shown in the table but
    // not judged.
    const double growth = last / first;
    Reading.push_back("A decoding load beside " + std::to_string(cpu.rbegin()->first) + " registered buffers takes " +
                      Fixed(growth, 2) + "× its time beside " + std::to_string(cpu.begin()->first) + " (goal ≤ " +
                      Fixed(kRegistryGrowthGoal, 1) + "×, no growth: " + Verdict(growth, growth <= kRegistryGrowthGoal) +
                      ").");
  }

  // Prints one row for each of four fixed processor counts and joins those with 4 or more into a
  // single verdict. A count in RAW outside the list gets no row.
  void Parallel() {
    std::printf("## 2. Parallel whole-file load\n\n");
    std::printf(
        "`LoadSound` of the 60-second file with the loading thread bound to 1, 2, 4 and 8 processors "
        "(`sched_setaffinity`; the library sizes its decoding from the loading thread's processors at load time), "
        "against the sequential limit pinned to one processor, all in one process, the counts and the limit taking "
        "turns load by load, the first of each turn rotating; the sound's `Release` and the limit's frees are on "
        "the clock. Wall time and the process's CPU time (every thread's), in milliseconds, median (min–max); the "
        "ratios are taken turn by turn against the limit's load of the same turn.\n\n");
    std::printf(
        "| processors | wall ms | process CPU ms | wall × limit | CPU × limit | limit's wall ms, CPU ms | turns |\n"
        "|---|---|---|---|---|---|---|\n");
    // Kept apart from goalMet, which starts as true: without this flag, a machine on which no
    // judged count ran would appear to have met the goal.
    bool goalMeasured = false;
    bool goalMet = true;
    std::string goalFigures;
    for (int count : {1, 2, 4, 8}) {
      // A recorded skip goes first, so the row gives the reason instead of "not run".
      if (const auto skipped = Data.ParallelSkipped.find(count); skipped != Data.ParallelSkipped.end()) {
        std::printf("| %d | skipped: the machine offers %d processors | | | | | |\n", count, skipped->second);
        continue;
      }
      std::vector<double> wall, cpu, wallRatio, cpuRatio, limitWall, limitCpu;
      for (const ParallelPair& p : Data.Parallel) {
        if (p.Count != count) continue;
        wall.push_back(p.Wall);
        cpu.push_back(p.Cpu);
        // Each load is divided by the limit's load of its own turn. These lists feed the ratio
        // columns and the verdict; the plain times feed only the millisecond columns.
        wallRatio.push_back(p.Wall / p.LimitWall);
        cpuRatio.push_back(p.Cpu / p.LimitCpu);
        limitWall.push_back(p.LimitWall);
        limitCpu.push_back(p.LimitCpu);
      }
      if (wall.empty()) {
        std::printf("| %d | not run | | | | | |\n", count);
        continue;
      }
      const Stats w = Summarise(wallRatio);
      const Stats p = Summarise(cpuRatio);
      std::printf("| %d | %s | %s | %s | %s | %s, %s | %zu |\n", count, Cell(Summarise(wall), 2, 1000.0).c_str(),
                  Cell(Summarise(cpu), 2, 1000.0).c_str(), Cell(w, 3).c_str(), Cell(p, 3).c_str(),
                  Fixed(Summarise(limitWall).Median * 1000.0, 2).c_str(),
                  Fixed(Summarise(limitCpu).Median * 1000.0, 2).c_str(), w.Count);
      if (count >= kParallelGoalProcessors) {
        goalMeasured = true;
        // Once false it stays false: both bounds have to hold at each judged count, so a good
        // result on 8 processors can't make up for a miss on 4.
        goalMet = goalMet && w.Median <= kParallelWallGoal && p.Median <= kParallelCpuGoal;
        goalFigures += (goalFigures.empty() ? "" : "; ") + std::to_string(count) + " processors: wall " +
                       Fixed(w.Median, 3) + "×, CPU " + Fixed(p.Median, 3) + "×";
      }
    }
    std::printf("\n");
    // For Verdict only the difference between a number and NaN matters here: 0.0 stands for
    // "measured" and is no figure, since the result is already in goalMet.
    Reading.push_back("Parallel load of the 60-second file with " + std::to_string(kParallelGoalProcessors) +
                      " or more processors, against the limit's: " +
                      (goalMeasured ? goalFigures : std::string("no such count was run")) + " (goal: wall ≤ " +
                      Fixed(kParallelWallGoal, 2) + "×, CPU ≤ " + Fixed(kParallelCpuGoal, 2) + "×: " +
                      Verdict(goalMeasured ? 0.0 : NAN, goalMet) + ").");
  }

  // CPU seconds per second of wall time, one value per round: 0.5 s of CPU in a window of 10 s
  // gives 0.05, that is 5 percent of one processor.
  Stats StreamRate(int count, const std::string& contender) const {
    std::vector<double> rates;
    for (const StreamRun& r : Data.Streams) {
      if (r.Count == count && r.Contender == contender) rates.push_back(r.Cpu / r.Wall);
    }
    return Summarise(rates);
  }

  // Matches the runs of two contenders by their round and divides the rates, not the raw CPU
  // seconds, so windows of slightly different length don't distort the ratio. A round that only
  // one of them completed adds nothing.
  Stats StreamRatio(int count, const std::string& a, const std::string& b) const {
    std::vector<double> ratios;
    for (const StreamRun& x : Data.Streams) {
      if (x.Count != count || x.Contender != a) continue;
      for (const StreamRun& y : Data.Streams) {
        if (y.Count == count && y.Contender == b && y.Round == x.Round) ratios.push_back((x.Cpu / x.Wall) / (y.Cpu / y.Wall));
      }
    }
    return Summarise(ratios);
  }

  // Fills the advancing column for one contender. A recorded failure to start all streams takes
  // precedence over the runs; otherwise the lowest number over the rounds is shown, so 32 in one
  // round and 31 in another give "31/32".
  std::string Advancing(int count, const std::string& contender) const {
    for (const Unstarted& u : Data.Unstartable) {
      if (u.Count == count && u.Contender == contender) {
        return "could not start all " + std::to_string(count) + " (" + std::to_string(u.Started) + " started)";
      }
    }
    // -1 marks that no run was seen yet. Zero can't serve, as it is a real result: no stream
    // advanced.
    int worst = -1;
    int underruns = 0;
    for (const StreamRun& r : Data.Streams) {
      if (r.Count != count || r.Contender != contender) continue;
      worst = worst < 0 ? r.Advancing : std::min(worst, r.Advancing);
      underruns += r.Underruns;
    }
    if (worst < 0) return "n/a";
    std::string text = std::to_string(worst) + "/" + std::to_string(count);
    // Underruns are added up over all rounds, unlike the advancing count, and are shown for the
    // raw ring alone.
    if (contender == "raw") text += ", " + std::to_string(underruns) + " underruns";
    return text;
  }

  // Prints the streaming table, one row per number of streams found in the data, and adds a
  // closing sentence for 32, 128 and 256 streams. The cost of decoding alone is derived from
  // section 1's loads, so it needs the load lines in RAW as well.
  void Streams() {
    std::printf("## 3. Streaming cost\n\n");
    std::printf(
        "Process CPU seconds per wall second over %s s while N looping streams of the 60-second file play, measured "
        "from half a second after the last stream started (the device was opened a second before that). Each "
        "contender runs in its own process, the processes taking turns round by round; ratios are taken round by "
        "round. OpenAL Soft's mixer thread runs in every process and counts for everyone alike: the first row is "
        "the device alone, playing nothing. The raw ring has the library's shape (three 262144-byte buffers per "
        "source, one refill thread waking every 200 ms); SFML's `sf::Music` has one thread per stream. "
        "The watching thread samples every stream every quarter second through the window (state, and the "
        "queue's current buffer with the offset in the queue, or SFML's playing offset), and its own CPU time is "
        "taken out of the process's. *Advancing* counts, in the worst round, the streams that played at every "
        "sample and whose position changed between every two consecutive samples (OLMSound's also had to read "
        "`SOURCE_PLAYING` from `IsState` at the end): a quarter second is far shorter than a block, so a "
        "position that repeats once the queue has moved by whole blocks, or a loop has wrapped, cannot pass for "
        "a stuck stream. The device offers 256 sources; a contender that could not start all N streams says so "
        "in its advancing column and has no figure for that N.\n\n",
        Meta(MetaData, "stream.seconds").c_str());
    std::printf(
        "| N | OLMSound | raw ring | SFML `sf::Music` | OLMSound ÷ raw | OLMSound ÷ SFML | raw ÷ SFML | decoding alone | "
        "advancing: OLMSound; raw; SFML |\n|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| 0 (device alone) | %s | | | | | | | |\n", Cell(StreamRate(0, "idle"), 4).c_str());
    std::vector<int> counts;
    // Count 0 is the device alone and already has its row. The counts of contenders that failed to
    // start are added next, so that a number nobody managed still shows up, and the sort puts both
    // sources in order.
    for (const StreamRun& r : Data.Streams) {
      if (r.Count > 0 && std::find(counts.begin(), counts.end(), r.Count) == counts.end()) counts.push_back(r.Count);
    }
    for (const Unstarted& u : Data.Unstartable) {
      if (std::find(counts.begin(), counts.end(), u.Count) == counts.end()) counts.push_back(u.Count);
    }
    std::sort(counts.begin(), counts.end());
    const double decodePerSecond = DecodeSecondsPerAudioSecond();
    for (int n : counts) {
      std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s; %s; %s |\n", n, Cell(StreamRate(n, "olm"), 4).c_str(),
                  Cell(StreamRate(n, "raw"), 4).c_str(), Cell(StreamRate(n, "sfml"), 4).c_str(),
                  Cell(StreamRatio(n, "olm", "raw"), 3).c_str(), Cell(StreamRatio(n, "olm", "sfml"), 3).c_str(),
                  Cell(StreamRatio(n, "raw", "sfml"), 3).c_str(),
                  Fixed(n * decodePerSecond, 4).c_str(), Advancing(n, "olm").c_str(), Advancing(n, "raw").c_str(),
                  Advancing(n, "sfml").c_str());
    }
    std::printf(
        "\n*Decoding alone* is N times the CPU the limit loader spends per second of audio on the 60-second file "
        "(section 1): the decoder's share, which no streaming code can avoid.\n\n");
    // These three counts are named whether or not they ran; for one without runs the figures read
    // "n/a" and the verdicts "not measured".
    for (int top : {32, 128, 256}) {
      const Stats raw = StreamRatio(top, "olm", "raw");
      const Stats sfml = StreamRatio(top, "olm", "sfml");
      Reading.push_back("Streaming " + std::to_string(top) + " files: OLMSound costs " +
                        Fixed(StreamRate(top, "olm").Median, 4) + " CPU-s/s, " + Fixed(raw.Median, 3) +
                        "× the raw ring (goal ≤ " + Fixed(kStreamRawGoal, 2) + "×: " +
                        Verdict(raw.Median, raw.Median <= kStreamRawGoal) + ") and " + Fixed(sfml.Median, 3) +
                        "× SFML (goal ≤ " + Fixed(kStreamSfmlGoal, 1) + "×: " +
                        Verdict(sfml.Median, sfml.Median <= kStreamSfmlGoal) +
                        "); the raw ring of the same shape stands at " + Fixed(StreamRatio(top, "raw", "sfml").Median, 3) +
                        "× SFML; advancing: OLMSound " + Advancing(top, "olm") + ", raw " + Advancing(top, "raw") +
                        ", SFML " + Advancing(top, "sfml") + ". Of OLMSound's cost, the idle device accounts for " +
                        Fixed(StreamRate(0, "idle").Median, 4) + " and decoding for about " +
                        Fixed(top * decodePerSecond, 4) + ".");
    }
  }

  // Median CPU time of the limit's loads of the 60-second file over its length, taken from the
  // pairs of all contenders. At 0.3 s for 60 s it is 0.005, so 128 streams need about 0.64 CPU
  // seconds per second for decoding. Without such loads the result is NaN.
  double DecodeSecondsPerAudioSecond() const {
    std::vector<double> limits;
    for (const LoadPair& p : Data.Loads) {
      if (p.File == "music60") limits.push_back(p.LimitCpu);
    }
    return Summarise(limits).Median / MetaNumber(MetaData, "file.music60.seconds", 60.0);
  }

  // Returns null for a benchmark that has no row, so the callers can print "not run". The name
  // must be the bare one ReadUpdate stores. The pointer refers into Update and holds as long as
  // that map isn't changed.
  const Aggregates* Find(const std::string& name) const {
    const auto found = Update.find(name);
    return found != Update.end() ? &found->second : nullptr;
  }

  // Prints three tables from the Google Benchmark results: passes that decode nothing, passes that
  // refill, and CreateSource. The goals concern the first table only. Names are put together here
  // and must match the registered benchmark names letter for letter.
  void UpdateThread() {
    std::printf("## 4. The update thread\n\n");
    std::printf(
        "CPU time of the calling thread (pinned to one processor) for one `UpdateActiveSound` pass, from Google "
        "Benchmark with %s repetitions: median of the repetitions' means (min–max), in microseconds. The system's "
        "own update thread is ended first, so passes run only where the benchmark calls them. *fades*: whole "
        "sounds with a fade-in running; *streams*: looping streams whose queues are full (their pitch is turned "
        "down so no block plays out during the run), so the pass refills nothing; *mixed*: half of each; "
        "*refill*: streams whose sources are stopped before each pass (off the clock), so the pass takes back "
        "and decodes all three blocks of every stream. *× at 8* is the per-sound cost over the same kind's at 8 "
        "sounds: a pass whose cost per sound grows with the pool shows it here.\n\n",
        Meta(MetaData, "update.repetitions").c_str());
    std::printf("| Pass | sounds listed | CPU per pass µs | per sound µs | per sound × at 8 |\n|---|---|---|---|---|\n");
    // NaN is the starting value for the running maxima: std::fmax returns the other operand when
    // one is NaN, so the first real figure replaces it, and if none comes the verdict is "not
    // measured".
    double worst256 = NAN;
    double worstGrowth = NAN;
    // Needed because std::fmax passes over NaN: a kind without figures would drop out of
    // worstGrowth unseen, while the goal is set for all three kinds.
    bool flatMeasured = true;
    std::string growths;
    for (const char* kind : {"fades", "streams", "mixed"}) {
      const Aggregates* at8 = Find(std::string("UpdatePass/") + kind + "/8");
      for (int n : {8, 32, 128, 256}) {
        const Aggregates* a = Find(std::string("UpdatePass/") + kind + "/" + std::to_string(n));
        // Cost per sound here over cost per sound at 8. With 40 µs for 8 sounds (5 each) and 1408
        // µs for 256 (5.5 each) it is 1.1. Either pass not having run gives NaN.
        const double growth = a != nullptr && at8 != nullptr ? (a->Cpu.Median / n) / (at8->Cpu.Median / 8) : NAN;
        // Stands before the check for a pass that did not run, so that such a kind is listed as
        // "n/a" in the closing sentence and clears flatMeasured.
        if (n == 256) {
          flatMeasured = flatMeasured && !std::isnan(growth);
          growths += (growths.empty() ? "" : ", ") + std::string(kind) + " " + Fixed(growth, 2) + "×";
          worstGrowth = std::fmax(worstGrowth, growth);
        }
        if (a == nullptr) {
          std::printf("| %s | %d | not run | | |\n", kind, n);
          continue;
        }
        std::printf("| %s | %d | %s | %s | %s |\n", kind, n, Cell(a->Cpu, 2).c_str(), Fixed(a->Cpu.Median / n, 3).c_str(),
                    Fixed(growth, 3).c_str());
        if (n == 256) worst256 = std::fmax(worst256, a->Cpu.Median);
      }
    }
    // The yardstick for the refill rows: decoding and uploading one block without the library. If
    // it did not run, the ratio column reads "n/a" and its own row is left out.
    const Aggregates* block = Find("DecodeBlock");
    std::printf("\n| Refill pass | streams | CPU per pass ms | per block ms | per block ÷ raw block |\n|---|---|---|---|---|\n");
    for (int n : {1, 32, 256}) {
      const Aggregates* a = Find("UpdatePass/refill/" + std::to_string(n));
      if (a == nullptr) {
        std::printf("| refill | %d | not run | | |\n", n);
        continue;
      }
      // Each stream refills all three of its blocks in a pass, so 32 streams make 96 blocks. The
      // value is in microseconds, like the raw block it is compared with; the factor 0.001 below
      // is only for the milliseconds shown.
      const double perBlock = a->Cpu.Median / (3.0 * n);
      std::printf("| refill | %d | %s | %s | %s |\n", n, Cell(a->Cpu, 2, 0.001).c_str(), Fixed(perBlock / 1000.0, 3).c_str(),
                  block != nullptr ? Fixed(perBlock / block->Cpu.Median, 3).c_str() : "n/a");
    }
    if (block != nullptr) {
      std::printf("| raw block: `ov_read` of 262144 bytes + `alBufferData` | | | %s | 1 |\n",
                  Cell(block->Cpu, 3, 0.001).c_str());
    }
    std::printf("\n`CreateSource` over a pool of 256 sources (255 for *new source*), the source lock held, CPU µs:\n\n");
    std::printf("| Case | CPU µs | per record µs |\n|---|---|---|\n");
    // Records is the pool size each case works on and the divisor for the last column. It has to
    // follow the benchmark's setup: the new-source case starts with 255, which leaves room for the
    // one it adds.
    const struct {
      const char* Name;
      const char* Text;
      int Records;
    } asks[] = {
        {"CreateSource/own_at_end", "the asking sound holds the last record (a walk over the pool)", 256},
        {"CreateSource/reuse_stopped", "the last record is stopped: deleted and regenerated for the asking sound", 256},
        {"CreateSource/new_source", "every record plays: a new source is generated and appended", 255},
        {"CreateSource/take_over",
         "the device is full: generating fails (reported), the first less important sound's source is taken over",
         256},
    };
    for (const auto& a : asks) {
      const Aggregates* found = Find(a.Name);
      if (found == nullptr) {
        std::printf("| %s | not run | |\n", a.Text);
        continue;
      }
      std::printf("| %s | %s | %s |\n", a.Text, Cell(found->Cpu, 1).c_str(), Fixed(found->Cpu.Median / a.Records, 3).c_str());
    }
    std::printf("\n");
    // The highest of the medians at 256 sounds among the three kinds, not the highest single
    // repetition.
    Reading.push_back("Update pass over 256 listed sounds (no decoding): at most " + Fixed(worst256, 0) +
                      " µs of CPU in the median (goal < " + Fixed(kPassGoalUs, 0) + " µs: " +
                      Verdict(worst256, worst256 < kPassGoalUs) + "). A refilling pass is the decoder's: see the per-block ratio.");
    Reading.push_back("Update pass cost per sound at 256 sounds over its cost at 8: " + growths + " (goal ≤ " +
                      Fixed(kPassFlatGoal, 1) + "× for every kind: " +
                      Verdict(flatMeasured ? worstGrowth : NAN, worstGrowth <= kPassFlatGoal) + ").");
  }

  // Turns the resident sizes into multiples of the PCM size, prints a row per contender and judges
  // the one-processor, the all-processors and the second load. A row that did not run is still
  // shown.
  void MemoryFigures() {
    std::printf("## 5. Memory\n\n");
    std::printf(
        "Resident memory around one whole load of the 60-second file, each measurement in a child process of its "
        "own: VmRSS just before the load (after a first small load brought in the decoder), VmHWM reset to it "
        "beforehand, then VmHWM (peak) and VmRSS half a second after the load (steady), both less the VmRSS before, "
        "as multiples of the file's PCM size (%s bytes).\n\n",
        Data.Memory.empty() ? "n/a" : Fixed(Data.Memory.front().Pcm, 0).c_str());
    std::printf("| Loader | peak × PCM | steady × PCM | steady MB | runs |\n|---|---|---|---|---|\n");
    // Peak, steady (both × PCM) and steady megabytes of a contender's runs.
    const auto runsOf = [&](const std::string& contender, std::vector<double>& peak, std::vector<double>& steady,
                            std::vector<double>& megabytes) {
      for (const MemoryRun& m : Data.Memory) {
        if (m.Contender != contender) continue;
        // Growth over the size before the load, from units of 1024 bytes to bytes, over the PCM
        // size. From 10000 to 20240 units is a growth of 10240, or 10485760 bytes; for a file with
        // that much PCM the result is 1.0.
        peak.push_back((m.Peak - m.Before) * 1024.0 / m.Pcm);
        steady.push_back((m.Steady - m.Before) * 1024.0 / m.Pcm);
        megabytes.push_back((m.Steady - m.Before) / 1024.0);
      }
    };
    // Filled in while the loop reaches the two second-load rows, and used only after the table is
    // complete.
    Stats second;
    Stats limitSecond;
    Stats one;
    double onePeak = NAN;
    {
      std::vector<double> peak;
      std::vector<double> steady;
      std::vector<double> megabytes;
      // Worked out before the loop because "olm" comes ahead of "olm-one" in the table, yet its
      // sentence gives the difference between the two.
      runsOf("olm-one", peak, steady, megabytes);
      if (!peak.empty()) {
        one = Summarise(steady);
        onePeak = Summarise(peak).Median;
      }
    }
    for (const char* contender : {"olm", "olm-one", "limit", "sfml", "sdl", "olm-second", "limit-second"}) {
      std::vector<double> peak;
      std::vector<double> steady;
      std::vector<double> megabytes;
      runsOf(contender, peak, steady, megabytes);
      // Makes the == comparisons below compare text; on the plain char pointer they would compare
      // addresses.
      const std::string who = contender;
      const std::string name = who == "limit"          ? "limit: `ov_read` loop + `alBufferData`"
                               : who == "olm-one"      ? "OLMSound `LoadSound` (whole), on one processor"
                               : who == "olm-second"   ? "OLMSound, a second file of the same size after the first"
                               : who == "limit-second" ? "limit, a second file of the same size after the first"
                                                       : ContenderName(contender);
      if (peak.empty()) {
        std::printf("| %s | not run | | | |\n", name.c_str());
        // Only these two rows carry goals, so only they are entered as not measured when their
        // runs are absent.
        if (who == "olm" || who == "olm-one") {
          Reading.push_back(name + ": steady and peak memory after a whole load (goals ≤ " + Fixed(kSteadyMemoryGoal, 2) +
                            "× and ≤ " + Fixed(kPeakMemoryGoal, 1) + "× the PCM size): " + Verdict(NAN, false) + ".");
        }
        continue;
      }
      const Stats s = Summarise(steady);
      const double peakMedian = Summarise(peak).Median;
      std::printf("| %s | %s | %s | %s | %zu |\n", name.c_str(), Cell(Summarise(peak), 3).c_str(), Cell(s, 3).c_str(),
                  Fixed(Summarise(megabytes).Median, 1).c_str(), s.Count);
      if (who == "olm-second") second = s;
      if (who == "limit-second") limitSecond = s;
      if (who == "olm-one") {
        Reading.push_back("Memory of a whole load on one processor, decoded straight into OpenAL's mapped storage: peak " +
                          Fixed(peakMedian, 3) + "× the PCM size (goal ≤ " + Fixed(kPeakMemoryGoal, 1) + "×: " +
                          Verdict(peakMedian, peakMedian <= kPeakMemoryGoal) + "), steady " + Fixed(s.Median, 3) +
                          "× (goal ≤ " + Fixed(kSteadyMemoryGoal, 2) + "×: " +
                          Verdict(s.Median, s.Median <= kSteadyMemoryGoal) +
                          "). Decoding into a PCM buffer and handing it to `alBufferData` holds the PCM twice at the "
                          "peak (the limit's row shows that way); the mapped storage holds it once.");
      }
      if (who == "olm") {
        std::string extra;
        // Without one-processor runs there is nothing to subtract, and the sentence goes without
        // this part. The multiples are turned back into megabytes with the PCM size: a difference
        // of 0.02 on 10485760 bytes is 0.2 MB. Memory isn't empty here, since this row has runs.
        if (one.Count > 0) {
          extra = " Beyond the load on one processor it holds " +
                  Fixed((s.Median - one.Median) * Data.Memory.front().Pcm / 1048576.0, 2) + " MB steady and " +
                  Fixed((peakMedian - onePeak) * Data.Memory.front().Pcm / 1048576.0, 2) +
                  " MB at the peak: the heaps glibc gives each further decoding thread (about 0.2 MB each, kept for "
                  "the threads of later loads), once in the process, as the second load's row shows.";
        }
        Reading.push_back("Memory of a whole load on every processor (up to 8 decoding threads): peak " +
                          Fixed(peakMedian, 3) + "× the PCM size (goal ≤ " + Fixed(kPeakMemoryGoal, 1) + "×: " +
                          Verdict(peakMedian, peakMedian <= kPeakMemoryGoal) + "), steady " + Fixed(s.Median, 3) +
                          "× (goal ≤ " + Fixed(kSteadyMemoryGoal, 2) + "×: " +
                          Verdict(s.Median, s.Median <= kSteadyMemoryGoal) + ")." + extra);
      }
    }
    std::printf(
        "\nThe last two rows load a second copy of the file while the first stays loaded, and measure around the "
        "second load.\n\n");
    // The sentence is left out if the library's second load did not run. If only the limit's is
    // absent, its figure alone reads "n/a".
    if (second.Count > 0) {
      Reading.push_back("Steady memory after a second whole load: " + Fixed(second.Median, 3) + "× the PCM size (goal ≤ " +
                        Fixed(kSteadyMemoryGoal, 2) + "×: " + Verdict(second.Median, second.Median <= kSteadyMemoryGoal) +
                        "); the limit's: " + Fixed(limitSecond.Median, 3) + "×. A decode buffer freed to the heap, as "
                        "the limit's is, stays with the process beyond OpenAL's copy: glibc keeps it once the first "
                        "large free has raised its mmap threshold.");
    }
  }

  // Picks one of the two times of each start of this kind, in the order of the RAW lines. NaN
  // entries are kept, because Latency matches two such lists by position; dropping them here would
  // shift all later rounds.
  std::vector<double> LatencyOf(const std::string& name, bool call) const {
    std::vector<double> values;
    for (const LatencyEvent& e : Data.Latency) {
      if (e.Name == name) values.push_back(call ? e.Call : e.Latency);
    }
    return values;
  }

  // Prints a row for each of the four starts. The two library rows are set against their raw
  // counterparts round by round, and each adds a sentence to the closing list; no goal applies to
  // this section.
  void Latency() {
    std::printf("## 6. Start latency\n\n");
    std::printf(
        "Time from the start of the Play call to the first 1 ms window above -50 dBFS recorded at the sink's "
        "monitor (tests/support/Recorder.h), all in one process on one device, the four starts taking turns, "
        "%zu rounds, each start after a random pause of up to 50 ms. The recording's clock is tied to the wall clock at the recorder's first delivery, taken as "
        "20 ms of recording (one monitor fragment), which is uncertain by about 10 ms for all rows alike: the "
        "differences are the firmer figure. Both stream starts open the file, decode three 262144-byte blocks and "
        "queue them before playing.\n\n",
        LatencyOf("raw_whole", false).size());
    std::printf("| Start | to first sound ms | × raw | − raw ms | Play call ms |\n|---|---|---|---|---|\n");
    const struct {
      const char* Name;
      const char* Text;
      const char* Raw;
    } rows[] = {
        {"raw_whole", "raw OpenAL: `alSourcePlay` of a loaded buffer", nullptr},
        {"olm_whole", "OLMSound `Play(0)`, whole sound", "raw_whole"},
        {"raw_stream", "raw OpenAL ring: open, decode 3 blocks, queue, play", nullptr},
        {"olm_stream", "OLMSound `Play(0)`, stream", "raw_stream"},
    };
    for (const auto& row : rows) {
      const std::vector<double> mine = LatencyOf(row.Name, false);
      // What a raw row shows against itself. Rows with a counterpart replace both texts below.
      std::string ratio = "1";
      std::string difference = "0";
      if (row.Raw != nullptr) {
        const std::vector<double> raw = LatencyOf(row.Raw, false);
        std::vector<double> ratios;
        std::vector<double> differences;
        // Entry i of both lists comes from the same turn. The differences are taken per turn for
        // the same reason as the ratios, and their median need not equal the difference of the two
        // medians.
        for (size_t i = 0; i < mine.size() && i < raw.size(); ++i) {
          ratios.push_back(mine[i] / raw[i]);
          differences.push_back(mine[i] - raw[i]);
        }
        ratio = Cell(Summarise(ratios), 2);
        difference = Cell(Summarise(differences), 1, 1000.0);
        if (std::string(row.Name) == "olm_stream") {
          const double call = Summarise(LatencyOf("olm_stream", true)).Median;
          const double rawCall = Summarise(LatencyOf("raw_stream", true)).Median;
          // Two differences that are not the same thing: the first is the median over turns of the
          // time to the first sound, the later one subtracts the median lengths of the Play calls.
          // Times are in seconds until the factor of 1000.
          Reading.push_back("Start latency: a stream is heard " + Fixed(Summarise(differences).Median * 1000.0, 1) +
                            " ms later than the raw ring's in the median. Its `Play` call takes " +
                            Fixed(call * 1000.0, 1) + " ms against the ring's " + Fixed(rawCall * 1000.0, 1) + " ms, " +
                            Fixed((call - rawCall) * 1000.0, 1) +
                            " ms more: the 20 ms the library waits by design between queueing the first blocks and "
                            "playing. The library's behaviour sets this figure.");
        } else {
          const Stats d = Summarise(differences);
          Reading.push_back("Start latency: a whole sound's start differs from a raw `alSourcePlay`'s by " +
                            Fixed(d.Median * 1000.0, 1) + " ms in the median (" + Fixed(d.Min * 1000.0, 1) + " to " +
                            Fixed(d.Max * 1000.0, 1) + "), which is the device's mixing period at work: its `Play` "
                            "call itself takes " + Fixed(Summarise(LatencyOf("olm_whole", true)).Median * 1000.0, 2) +
                            " ms.");
        }
      }
      std::printf("| %s | %s | %s | %s | %s |\n", row.Text, Cell(Summarise(mine), 1, 1000.0).c_str(), ratio.c_str(),
                  difference.c_str(), Cell(Summarise(LatencyOf(row.Name, true)), 2, 1000.0).c_str());
    }
    std::printf("\n");
  }

  // Prints the calls by phase and kind, then sums up across both kinds of call: the longest call
  // during a Play is held to the goal, and the figures between starts are given beside it.
  void Stall() {
    std::printf("## 7. Other threads' wait during a stream start\n\n");
    std::printf(
        "One thread starts a 60-second Ogg stream over and over (`Stop(0)`, a random pause of up to 30 ms, `Play(0)`, "
        "50 ms of play; %zu starts) while another thread, pinned to a processor of its own, calls `IsState` and "
        "`SetVolume` on a playing whole sound in a tight loop and times every call. Before the starts, the same "
        "loop runs for 2 s with nothing starting (*idle*: the floor the machine's scheduling sets). During the "
        "starts each call counts as begun *during a Play* or *between* starts. Milliseconds; the 99th percentile "
        "to the microsecond.\n\n",
        Data.StallPlays.size());
    std::printf("| Phase | call | calls | longest ms | 99th percentile ms | calls over %s ms |\n|---|---|---|---|---|---|\n",
                Fixed(kStallGoalMs, 0).c_str());
    // The goal is about the Play call; the rest of the run (Stop, playing on)
    // is told beside it.
    double duringPlay = NAN;
    // Like duringPlay it starts as NaN, so that std::fmax takes the first figure as it is and a
    // phase without data stays "n/a". The two sums below start at zero and are printed as numbers
    // in either case.
    double between = NAN;
    double overBetween = 0.0;
    double callsBetween = 0.0;
    const struct {
      const char* Phase;
      const char* Text;
    } phases[] = {{"idle", "idle (no start)"}, {"between", "between starts"}, {"play", "during a Play"}};
    for (const auto& phase : phases) {
      for (const char* call : {"IsState", "SetVolume"}) {
        // Takes the first record for the phase and call; one summary of each is expected in RAW,
        // and a later one would not be merged.
        const auto found = std::find_if(Data.Stall.begin(), Data.Stall.end(), [&](const StallCalls& s) {
          return s.Phase == phase.Phase && s.Call == call;
        });
        if (found == Data.Stall.end()) {
          std::printf("| %s | `%s` | not run | | | |\n", phase.Text, call);
          continue;
        }
        std::printf("| %s | `%s` | %s | %s | %s | %s |\n", phase.Text, call, Fixed(found->Calls, 0).c_str(),
                    Fixed(found->Longest * 1000.0, 3).c_str(), Fixed(found->P99 * 1000.0, 3).c_str(),
                    Fixed(found->Over, 0).c_str());
        const std::string which = phase.Phase;
        // The slower of the two kinds of call counts, so the goal covers IsState and SetVolume
        // together.
        if (which == "play") duringPlay = std::fmax(duringPlay, found->Longest);
        if (which == "between") {
          between = std::fmax(between, found->Longest);
          overBetween += found->Over;
          callsBetween += found->Calls;
        }
      }
    }
    const Stats plays = Summarise(Data.StallPlays);
    std::printf("\nThe stream's `Play` call itself: %s ms (%zu calls).\n\n", Cell(plays, 2, 1000.0).c_str(), plays.Count);
    // duringPlay is in seconds and the goal in milliseconds, hence the factor in the comparison;
    // the NaN check in Verdict is not affected by it.
    Reading.push_back("Another thread's wait while a stream starts: its longest `IsState` or `SetVolume` during a "
                      "`Play` took " + Fixed(duringPlay * 1000.0, 2) + " ms (goal ≤ " + Fixed(kStallGoalMs, 0) +
                      " ms: " + Verdict(duringPlay, duringPlay * 1000.0 <= kStallGoalMs) +
                      "); the stream's own `Play` took " + Fixed(plays.Median * 1000.0, 1) +
                      " ms in the median. Between starts the longest took " + Fixed(between * 1000.0, 2) + " ms, " +
                      Fixed(overBetween, 0) + " of " + Fixed(callsBetween, 0) + " calls over " +
                      Fixed(kStallGoalMs, 0) + " ms.");
  }

  // Writes the whole document. The machine table comes first, then the sections in the order of
  // their numbers, which are fixed in the headings. The closing list has to come last, because the
  // sections fill it as they run.
  void Print() {
    std::printf("# Benchmark results\n\n");
    std::printf("Written by `bash bench/run.sh` on %s, library at commit %s. Nothing here is part of the test suite.\n\n",
                Meta(MetaData, "date").c_str(), Meta(MetaData, "commit").c_str());
    std::printf("## Machine and versions\n\n| | |\n|---|---|\n");
    // Key is the name in META, Text the label in the table. A key that META lacks gives a row with
    // "n/a".
    const struct {
      const char* Key;
      const char* Text;
    } rows[] = {
        {"machine.cpu", "CPU"},         {"machine.nproc", "processors (nproc)"},
        {"machine.memory", "memory"},   {"machine.kernel", "kernel"},
        {"version.openal", "OpenAL Soft"}, {"version.vorbis", "libvorbis"},
        {"version.sfml", "SFML"},       {"version.sdlmixer", "SDL_mixer"},
        {"version.benchmark", "Google Benchmark"}, {"version.compiler", "compiler"},
        {"build.type", "build"},        {"bench.cpu", "processor of pinned figures"},
    };
    for (const auto& row : rows) std::printf("| %s | %s |\n", row.Text, Meta(MetaData, row.Key).c_str());
    std::printf("\n");
    Loads();
    RegistryLoads();
    Parallel();
    Streams();
    UpdateThread();
    MemoryFigures();
    Latency();
    Stall();
    std::printf("## Reading\n\n");
    for (const std::string& line : Reading) std::printf("- %s\n", line.c_str());
  }
};

}  // namespace

// Reads the three inputs and prints the report to standard output. A wrong number of arguments
// ends with status 2 and a usage line on standard error, so the text stays out of the redirected
// file. An input that can't be opened counts as empty, and its figures appear as not run or not
// measured.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: benchreport META RAW UPDATE_CSV > RESULTS.md\n");
    return 2;
  }
  Report report;
  report.MetaData = ReadMeta(argv[1]);
  report.Data = ReadRaw(argv[2]);
  report.Update = ReadUpdate(argv[3]);
  report.Print();
  return 0;
}
