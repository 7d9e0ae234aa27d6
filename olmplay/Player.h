#pragma once
// The player: plays the files of the command line at once through
// CSoundSystem and CSound, shows their progress and stops them on request.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "Options.h"

namespace olmplay {

struct Console {
  std::FILE* out = stdout;  // progress
  std::FILE* err = stderr;  // olmplay's own errors
  bool terminal = false;    // out is a terminal: one line redrawn in place
  int width = 0;            // the terminal's columns; 0 when unknown
};

struct Hooks {
  // Called once the sound system runs: the library's threads have been
  // started by then, so signals blocked until here stay off them.
  std::function<void()> started;
  // How many times the user has asked to stop (Ctrl-C, SIGTERM) so far.
  std::function<int()> interrupts;
};

// Plays opts.files; returns the exit status. Everything the library was given
// is released before it returns, on every path.
int Run(const Options& opts, const Console& console, const Hooks& hooks);

// The wide name the library takes for a UTF-8 name; nothing when the bytes
// are not UTF-8.
std::optional<std::wstring> WideFromUtf8(const std::string& text);

}  // namespace olmplay
