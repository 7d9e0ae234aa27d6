/*
 * Gives each test process a sound server and each test a scratch folder, passing the choices on
 * through environment variables that the audio libraries read. A slot is claimed by locking a file
 * in its folder, and PULSE_SERVER is then set to that slot's socket. Redirecting to a dead socket
 * later keeps the real address in a second variable, which recording prefers.
 */
#include "Rig.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace olmtest {
namespace {

// Where the rig's server address is kept once PointAtNoServer() has
// replaced PULSE_SERVER.
constexpr const char* kSavedServerVariable = "OLM_RIG_PULSE_SERVER";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Parameterised names contain '/', which must not become extra folders.
std::string FolderName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return name;
}

}  // namespace

std::filesystem::path RigDir() { return Environment("OLM_RIG_DIR"); }

bool TakeRigSlot() {
  const std::filesystem::path rig = RigDir();
  // No rig means a run by hand, so the caller's own PULSE_SERVER stays in force.
  if (rig.empty()) return true;
  std::vector<std::filesystem::path> slots;
  // Slots must be numbered from 0 without a gap; the count stops at the first missing folder.
  for (int i = 0; std::filesystem::is_directory(rig / ("slot-" + std::to_string(i))); ++i) {
    slots.push_back(rig / ("slot-" + std::to_string(i)));
  }
  if (slots.empty()) {
    std::fprintf(stderr, "olmtest: no sound server slots under %s: run the tests through ctest, whose rig.start "
                 "starts them\n", rig.c_str());
    return false;
  }
  // The lock is held through the descriptor, which stays open until the
  // process ends, however it ends; the kernel then frees the slot.
  auto open = [](const std::filesystem::path& slot) {
    // O_CLOEXEC keeps programs the test launches from inheriting the descriptor, which could hold
    // the lock after this process has ended.
    return ::open((slot / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  };
  // Starting at a slot picked by process id spreads out processes that start together. With 4
  // slots, process 1003 tries 3, 0, 1, then 2.
  const size_t first = static_cast<size_t>(::getpid()) % slots.size();
  std::filesystem::path taken;
  for (size_t n = 0; n < slots.size() && taken.empty(); ++n) {
    const std::filesystem::path& slot = slots[(first + n) % slots.size()];
    const int fd = open(slot);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      taken = slot;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (taken.empty()) {
    // More tests run at once than there are slots: queue on one.
    const int fd = open(slots[first]);
    // Without LOCK_NB this blocks until the holder exits. The process stays with this slot even if
    // another becomes free earlier.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      std::fprintf(stderr, "olmtest: cannot lock %s\n", slots[first].c_str());
      return false;
    }
    taken = slots[first];
  }
  setenv("PULSE_SERVER", ("unix:" + (taken / "runtime" / "pulse" / "native").string()).c_str(), 1);
  return true;
}

std::filesystem::path TestDataRoot() {
  std::filesystem::path root = Environment("OLM_TEST_DATA");
  if (root.empty() && !RigDir().empty()) root = RigDir() / "data";
  if (root.empty()) root = std::filesystem::temp_directory_path() / "olmtest-data";
  std::filesystem::create_directories(root);
  return root;
}

std::filesystem::path TestDataDir() {
  std::filesystem::path dir = TestDataRoot();
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    dir /= FolderName(info->test_suite_name());
    dir /= FolderName(info->name());
  } else {
    dir /= "no-test";
  }
  // Remembers the folders already emptied by this process, so later calls in the same test keep
  // the files written since the first.
  static std::set<std::filesystem::path> emptied;
  if (emptied.insert(dir).second) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::create_directories(dir);
  return dir;
}

std::string RigPulseServer() {
  std::string saved = Environment(kSavedServerVariable);
  return saved.empty() ? Environment("PULSE_SERVER") : saved;
}

std::filesystem::path WriteAlsoftConf(int sources) {
  const std::filesystem::path path = TestDataDir() / "alsoft.conf";
  std::ofstream file(path, std::ios::trunc);
  file << "[general]\nsources = " << sources << "\n";
  // Closing before the check flushes the buffer, so a failed write shows up in the stream state.
  file.close();
  if (!file) ADD_FAILURE() << "could not write " << path;
  setenv("ALSOFT_CONF", path.c_str(), 1);
  return path;
}

void PointAtNoServer() {
  const std::string server = RigPulseServer();
  // The address must be saved before PULSE_SERVER is replaced below. On a second call
  // RigPulseServer returns the saved value, so the dead socket never overwrites it.
  if (!server.empty()) setenv(kSavedServerVariable, server.c_str(), 1);
  const std::filesystem::path nothing = TestDataDir() / "no-server";
  std::error_code ignored;
  std::filesystem::remove(nothing, ignored);
  setenv("PULSE_SERVER", ("unix:" + nothing.string()).c_str(), 1);
}

}  // namespace olmtest
