/*
 * Runs a sound server for one test by calling the rig's script with start and stop on the same
 * temporary folder. The folder's path ties the steps together: the socket and the pid file are
 * looked up beneath it, and the log lies beside it. Since the folder outlives a Kill, Start can be
 * called again at the same address.
 */
#include "PrivateServer.h"

#include <AL/alext.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "PlatformSeams.h"
#include "TestUtil.h"

namespace olmtest {

namespace {

std::filesystem::path MakeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "olmsrv-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no folder for the private server";
  return pattern;
}

// The command name in the stat line is in parentheses and may itself hold a ')', so the search
// runs from the end: in "12 (a) b) S 1" the state is the S. A process that is gone has no file,
// which leaves the text empty and gives false.
bool Running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

PrivateServer::PrivateServer(std::string description) : dir_(MakeFolder()), description_(std::move(description)) {}

PrivateServer::~PrivateServer() {
  // The script still needs the folder to stop the server, so removal comes after.
  Script("stop");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  std::filesystem::remove(dir_.string() + ".log", ignored);
}

bool PrivateServer::Start() { return Script("start"); }

bool PrivateServer::StartForThisProcess() {
  if (!Start()) return false;
  setenv("PULSE_SERVER", Address().c_str(), 1);
  unsetenv("OLM_RIG_PULSE_SERVER");
  return true;
}

bool PrivateServer::Kill() {
  std::ifstream file(dir_ / "runtime" / "pulse" / "pid");
  long pid = 0;
  // For kill(), 0 and negative numbers mean process groups, and 1 is init.
  if (!(file >> pid) || pid <= 1) return false;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
  return WaitFor([&] { return !Running(pid); }, std::chrono::seconds(5));
}

std::string PrivateServer::Address() const { return "unix:" + (dir_ / "runtime" / "pulse" / "native").string(); }

bool PrivateServer::Script(const char* command) {
  // The test sources sit in tests/support/, two folders below scripts/.
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "sound-server.sh";
  const std::string line = "OLM_SINK_DESCRIPTION='" + description_ + "' " + script.string() + " " + command + " " +
                           dir_.string() + " >>" + (dir_.string() + ".log") + " 2>&1";
  // Blocks until the script exits; only status 0 counts as success.
  return std::system(line.c_str()) == 0;
}

}  // namespace olmtest
