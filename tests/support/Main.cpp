// The main of every test executable: GoogleTest's, after taking a slot of
// the rig, so that tests can run side by side without hearing each other.

#include <gtest/gtest.h>

#include "Rig.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest's discovery, at build time) plays nothing.
  if (!::testing::GTEST_FLAG(list_tests) && !olmtest::TakeRigSlot()) return 1;
  return RUN_ALL_TESTS();
}
