// The producer machine's test fixture: each test runs in its own temporary
// working folder (the machine uses relative paths) on the root of the built
// libsv.so, with a root configuration and a GUI file written there, a
// scripted user port and a listener that records what the hub delivers. The
// test dispatches the hub itself, as the GUI thread would.
//
// Names the machine makes process-wide (the single-instance lock is named by
// the configuration's project) carry the test's name and the pid, so tests
// run side by side.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "admin/admin_startup.h"
#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "common/bizfa_base.h"
#include "md_packages/gui_src.h"
#include "md_packages/qz_admin.h"
#include "md_packages/qz_protocol.h"
#include "strova/easy_xml.h"
#include "strova/metadata.h"
#include "strova/root.h"
#include "temp_dir.h"

#include "scripted_user_port.h"
#include "sv_root.h"

namespace testsupport {

// What the hub delivered, in order; the qzErr code of each EVT_LOGIN_FAILED.
class RecordingListener : public CEventListener {
 public:
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
    if (code == EVT_LOGIN_FAILED && cls == &md::class_of<qzErr>() && record) {
      failed_codes_.push_back(static_cast<const qzErr *>(record)->code);
    }
  }
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::vector<int> failed_codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_codes_;
  }
  int Count(int code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int c : codes_) n += c == code;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> codes_;
  std::vector<int> failed_codes_;
};

// Releases a machine the way the program does (it owns itself).
struct MachineDestroyer {
  void operator()(CBizProducerMain *machine) const {
    if (machine) machine->Destroy();
  }
};
using MachinePtr = std::unique_ptr<CBizProducerMain, MachineDestroyer>;

inline constexpr const char *kUsersGuiPath = "./config/gui_user.xml";
inline constexpr const char *kDefaultGuiPath = "./config/gui_default.xml";
inline constexpr const char *kLoginListPath = "./config/login_list.xml";

class ProducerMachineTest : public TempDirTest {
 protected:
  void SetUp() override {
    std::string why;
    root_ = SvRoot(&why);
    ASSERT_NE(root_, nullptr) << why;
    ASSERT_EQ(mkdir("config", 0700), 0);
    // Packages must be known before a record file can be written by name.
    IMetaDataManager *metadata = root_->GetMetaDataManager();
    ASSERT_NE(metadata, nullptr);
    for (const md::md_package *package : {&qz_admin::package(), &gui_src::package()}) {
      if (metadata->FindPackage(package->name) != package) {
        ASSERT_TRUE(metadata->RegisterPackage(package));
      }
    }
    xml_.reset(root_->GetEasyXMLFactory()->CreateEasyXML("test"));
    ASSERT_NE(xml_, nullptr);
    config_ = DefaultConfig();
    hub().Register(&listener_, {EVT_INIT_OK, EVT_LOGIN_START, EVT_LOGIN_OK, EVT_LOGIN_FAILED,
                                EVT_LOG_OUT, EVT_FEATURE_UPDATE});
  }

  void TearDown() override {
    machine_.reset();
    ClearStop();
    hub().UnregisterAll(&listener_);
    hub().Dispatch();
  }

  static CEventHub &hub() { return CEventHub::Instance(); }

  // A complete valid configuration; the project (the single-instance name)
  // is the test's own.
  static QZAdminConfig DefaultConfig() {
    QZAdminConfig config{};
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    // The pid alone may repeat when two trees' tests run in separate pid
    // namespaces that share the lock's place.
    const std::string project = "pm-" + std::to_string(getpid()) + "-" +
                                std::to_string(std::random_device{}() % 100000) + "-" +
                                info->name();
    snprintf(config.caption, sizeof config.caption, "%s", "Tovix Admin");
    snprintf(config.project, sizeof config.project, "%s", project.c_str());
    snprintf(config.version, sizeof config.version, "%s", "1.2.3");
    snprintf(config.master_login, sizeof config.master_login, "%s", "master");
    config.b_enable_tovix = false;
    config.url_introduce = "http://127.0.0.1:1/introduce";
    config.url_register = "http://127.0.0.1:1/register";
    config.url_qz_website = "http://127.0.0.1:1/";
    config.url_qz_api = "http://127.0.0.1:1/api";
    config.xml_user = "./users/%s/user_main.xml";
    config.xml_login_list = kLoginListPath;
    config.xml_default_gui = kDefaultGuiPath;
    config.xml_users_gui = kUsersGuiPath;
    config.vec_mk_dir = {"./users", "./log/admin"};
    return config;
  }

  // Two lists whose column indexes are not their positions.
  static QZGui SampleGui(const char *first_name = "main project") {
    QZGui gui{};
    for (const char *name : {first_name, "main log"}) {
      QZListCtrl list{};
      snprintf(list.name, sizeof list.name, "%s", name);
      for (int i = 0; i < 3; ++i) {
        ListColumn column{};
        column.index = 7 - i;
        snprintf(column.name, sizeof column.name, "col%d", i);
        list.vec_col.push_back(column);
      }
      gui.vec_lst_ctrl.push_back(list);
    }
    return gui;
  }

  template <class T>
  bool WriteRecord(const char *path, const T &record) {
    return xml_->SaveFile(path, &md::class_of<T>(), &record, false, true);
  }

  // The configuration and the users' GUI file as the fixture holds them.
  void WriteFiles() {
    ASSERT_TRUE(WriteRecord(producer::kRootConfigPath, config_));
    ASSERT_TRUE(WriteRecord(kUsersGuiPath, SampleGui()));
  }

  // A new machine on the fixture's root and port, with a short retry pause;
  // not started.
  CBizProducerMain &MakeMachine(int retry_pause_ms = 50) {
    machine_.reset(new CBizProducerMain(root_, nullptr));
    machine_->SetUserPort(&port_);
    machine_->SetRetryPauseMs(retry_pause_ms);
    return *machine_;
  }

  // WriteFiles, MakeMachine and Start.
  CBizProducerMain &StartMachine(int retry_pause_ms = 50) {
    WriteFiles();
    CBizProducerMain &machine = MakeMachine(retry_pause_ms);
    machine.Start();
    return machine;
  }

  int Node() { return machine_->Automaton().GetCurNode(); }

  // Clears the framework's stop flag a test may have set, so the next test
  // of this process starts running.
  void ClearStop() {
    if (StrovaQuickAccess *quick = root_->GetQuickAccess(); quick && quick->p_run_state) {
      quick->p_run_state->stop_flag.store(STROVA_RUNNING);
    }
  }

  IStrovaRoot *root_ = nullptr;
  std::unique_ptr<IEasyXML> xml_;
  QZAdminConfig config_{};
  ScriptedUserPort port_;
  RecordingListener listener_;
  MachinePtr machine_;
};

}  // namespace testsupport
