#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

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

std::filesystem::path TestDataRoot() {
  std::filesystem::path root = Environment("OLM_TEST_DATA");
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
  file.close();
  if (!file) ADD_FAILURE() << "could not write " << path;
  setenv("ALSOFT_CONF", path.c_str(), 1);
  return path;
}

void PointAtNoServer() {
  const std::string server = RigPulseServer();
  if (!server.empty()) setenv(kSavedServerVariable, server.c_str(), 1);
  const std::filesystem::path nothing = TestDataDir() / "no-server";
  std::error_code ignored;
  std::filesystem::remove(nothing, ignored);
  setenv("PULSE_SERVER", ("unix:" + nothing.string()).c_str(), 1);
}

}  // namespace olmtest
