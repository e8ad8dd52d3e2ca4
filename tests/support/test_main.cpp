#include <gtest/gtest.h>

#include "temp_dir.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // The tests start threads; a forked death-test child must re-run from main.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::EnterProgramFolder();
  return RUN_ALL_TESTS();
}
