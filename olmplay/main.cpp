// olmplay: plays sound files through the OLMSound library, as a game would.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "Options.h"
#include "Player.h"

namespace {

// Counted in the handler, acted on by the player's main loop: a lock-free
// atomic is safe to touch from a signal handler.
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the library's and OpenAL's reads and writes from
  // failing with EINTR under a Ctrl-C.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Threads inherit the signal mask: blocked while the library starts its
// threads, the signals reach only this one, whose loop looks at the count.
void SetInterruptsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int TerminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

int main(int argc, char** argv) {
  const olmplay::ParseResult parsed = olmplay::ParseArguments(argc, argv);
  switch (parsed.action) {
    case olmplay::Action::kError:
      std::fprintf(stderr, "%s\n", parsed.error.c_str());
      return parsed.status;
    case olmplay::Action::kHelp:
      std::fputs(olmplay::HelpText().c_str(), stdout);
      return olmplay::kExitOk;
    case olmplay::Action::kVersion:
      std::fputs(olmplay::VersionText().c_str(), stdout);
      return olmplay::kExitOk;
    case olmplay::Action::kListDevices: {
      std::string text;
      const bool any = olmplay::ListDevices(text);
      std::fputs(text.c_str(), any ? stdout : stderr);
      return any ? olmplay::kExitOk : olmplay::kExitFailure;
    }
    case olmplay::Action::kPlay:
      break;
  }

  InstallHandlers();
  SetInterruptsBlocked(true);
  olmplay::Console console;
  console.terminal = isatty(STDOUT_FILENO) == 1;
  if (console.terminal) console.width = TerminalWidth();
  olmplay::Hooks hooks;
  hooks.started = [] { SetInterruptsBlocked(false); };
  hooks.interrupts = [] { return g_interrupts.load(std::memory_order_relaxed); };
  return olmplay::Run(parsed.options, console, hooks);
}
