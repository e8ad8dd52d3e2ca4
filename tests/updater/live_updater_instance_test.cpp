// run_one_instance and create_ip_modules with the real machine in the test's
// process: a held instance name ends the run before any IPC object is made;
// the objects made are the user's alone and their size is what the channel
// allows, a differing size logged.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/ipc_channel.h"
#include "ipc_files.h"
#include "live_updater_machine.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"

namespace machine_test {
namespace live_updater_instance_test {
namespace {

std::string AreaFile(const std::string &ipc_srv) {
  return "/dev/shm" + plat::IpcObjectName(("srv-" + ipc_srv).c_str());
}

std::string AreaSemaphoreFile(const std::string &ipc_srv) {
  return testsupport::SemaphoreFile("semaphore-srv-" + ipc_srv);
}

int64_t FileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(LiveUpdaterTest, HeldInstanceNameEndsTheRunWithoutIpcObjects) {
  const QZUpdateStart start = GoodStart();
  WriteDatabase({{ST_PRG_ATTACH, start, GoodHost()}});
  plat::InstanceLock other_updater;
  ASSERT_TRUE(other_updater.Acquire(start.instance_mutex));

  auto machine = MakeMachine(ArgvWithDb(), &steps_);
  EXPECT_TRUE(machine->Start());
  EXPECT_EQ(machine->RanNames(),
            kChainToRow +
                " mode_update chk_start_param_udp op_true run_one_instance op_false "
                "clean_up");
  EXPECT_TRUE(
      machine->Logged(std::string("another qzupdater works for '") + start.instance_mutex + "'"));
  EXPECT_FALSE(testsupport::Exists(AreaFile(start.ipc_srv)));
  EXPECT_FALSE(testsupport::Exists(AreaSemaphoreFile(start.ipc_srv)));
  EXPECT_EQ(machine->endings, std::vector<int>{0});
  EXPECT_TRUE(steps_.Calls().empty());
}

struct SizeCase {
  const char *name;
  int32_t asked;
  int64_t made;
  bool logged;
};

class IpcSizeTest : public LiveUpdaterTest, public testing::WithParamInterface<SizeCase> {};

// The run goes on to the first step, which looks at what was made and then
// stops the run; the machine's end closes the endpoint.
TEST_P(IpcSizeTest, CreatedObjectsAreTheUsersAloneAndSizedAsAllowed) {
  const SizeCase &c = GetParam();
  QZUpdateStart start = GoodStart();
  start.ipc_mem_size = c.asked;
  WriteDatabase({{ST_PRG_ATTACH, start, GoodHost()}});
  const std::string area = AreaFile(start.ipc_srv);
  const std::string semaphore = AreaSemaphoreFile(start.ipc_srv);

  mode_t area_mode = 0, semaphore_mode = 0;
  int64_t area_size = -1;
  steps_.SetHook(live_update::is_tovix_dll_old, [&](CBizLiveUpdater &) {
    area_mode = testsupport::Mode(area);
    semaphore_mode = testsupport::Mode(semaphore);
    area_size = FileSize(area);
    return -2;
  });
  {
    auto machine = MakeMachine(ArgvWithDb(), &steps_);
    EXPECT_FALSE(machine->Start());  // the hook's -2 stops the run
    EXPECT_EQ(machine->RanNames(),
              kChainToRow +
                  " mode_update chk_start_param_udp op_true run_one_instance op_true "
                  "create_ip_modules op_true chk_host_parma op_true load_host_md5_xml op_true "
                  "is_tovix_dll_old");
    const std::string line =
        "ipc_mem_size " + std::to_string(c.asked) + " taken as " + std::to_string(c.made);
    EXPECT_EQ(machine->Logged(line), c.logged) << machine->AllLines();
    EXPECT_TRUE(machine->endings.empty());
  }
  EXPECT_EQ(area_mode, 0600);
  EXPECT_EQ(semaphore_mode, 0600);
  EXPECT_EQ(area_size, c.made);
  EXPECT_FALSE(testsupport::Exists(area));
  EXPECT_FALSE(testsupport::Exists(semaphore));
}

const SizeCase kSizeCases[] = {
    {"AsAsked", 0x100000, 0x100000, false},
    {"LargerThanAllowed", 64 * 0x100000, static_cast<int64_t>(CEasyIpcWriter::kMaxAreaSize), true},
    {"SmallerThanReadersMap", 4096, static_cast<int64_t>(CEasyIpcWriter::kMinAreaSize), true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, IpcSizeTest, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace live_updater_instance_test
}  // namespace machine_test
