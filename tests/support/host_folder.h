// The host folder of the end-to-end tests: each test runs in a temporary
// folder holding copies of libtovix.so and the sample host, so the library's
// database and logs land there, and this process reaps what its children
// leave behind. The test program defines TOVIX_LIB_PATH and SAMPLE_HOST_PATH.
#pragma once

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace e2e {

class EndToEndTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // What the host or the server leave behind is reaped here, not by init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    namespace fs = std::filesystem;
    const fs::path lib(TOVIX_LIB_PATH);
    fs::copy_file(lib, fs::path(dir()) / lib.filename());
    fs::copy_file(SAMPLE_HOST_PATH, fs::path(dir()) / "sample_host");
  }

  std::string HostPath() const { return dir() + "/sample_host"; }
  std::string QueuePath() const { return dir() + "/tvx/internal.qz"; }
};

}  // namespace e2e
