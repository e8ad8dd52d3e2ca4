// The login and user-settings tests' fixture: the producer machine's fixture
// with the stand-in server as a real process (the test its reaper), the
// configuration pointed at it, and readers of the two secret files.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "admin/user_port.h"
#include "devserver_process.h"
#include "easy_config.h"
#include "producer_support.h"
#include "saved_login.h"

namespace testsupport {

inline LoginAnswer Login(const std::string &login, const std::string &password,
                         bool save_pw = false, bool auto_login = false) {
  LoginAnswer answer;
  answer.kind = LoginAnswer::kLogin;
  answer.login = login;
  answer.password = password;
  answer.b_save_pw = save_pw;
  answer.b_auto_login = auto_login;
  return answer;
}

inline LoginAnswer Register(const std::string &login, const std::string &password) {
  LoginAnswer answer;
  answer.kind = LoginAnswer::kRegister;
  answer.login = login;
  answer.password = password;
  return answer;
}

inline mode_t FileMode(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class ProducerAccountTest : public ProducerMachineTest {
 protected:
  void SetUp() override {
    ProducerMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Starts the stand-in with the seeds and scenarios given and points both
  // server addresses of the configuration at it.
  void Serve(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", "server.db"});
    ASSERT_TRUE(server_.Start(args));
    config_.url_introduce = server_.HttpUrl("/introduce");
    config_.url_qz_api = server_.HttpUrl("/api");
  }

  // Start-up to node 25, then event 3 (introduction, automatic login or the
  // port's login); the hub dispatched.
  CBizProducerMain &StartAndInitialize(int retry_pause_ms = 50) {
    CBizProducerMain &machine = StartMachine(retry_pause_ms);
    EXPECT_EQ(Node(), producer::kNodeInitialized);
    machine.InitializeBiz();
    hub().Dispatch();
    return machine;
  }

  // Posts gui_cmd_login; the hub dispatched.
  void PressLogin() {
    machine_->GuiCmdLogin();
    hub().Dispatch();
  }

  // The login list file as it is on disk; false when it does not load.
  bool ReadSaved(QZLoginList &out) {
    CEasyConfig<QZLoginList> holder("QZLoginList", xml_.get(), root_);
    if (!holder.LoadFile(kLoginListPath)) return false;
    out = holder.GetRecord();
    return true;
  }
  bool WriteSaved(const QZLoginList &list) { return WriteRecord(kLoginListPath, list); }

  static std::string UserFile(const std::string &login) {
    return "./users/" + login + "/user_main.xml";
  }
  // The user's settings file as it is on disk; false when it does not load.
  bool ReadUser(const std::string &login, QZUser &out) {
    CEasyConfig<QZUser> holder("QZUser", xml_.get(), root_);
    if (!holder.LoadFile(UserFile(login).c_str())) return false;
    out = holder.GetRecord();
    return true;
  }
  bool WriteUser(const std::string &login, const QZUser &user) {
    mkdir("users", 0700);
    mkdir(("users/" + login).c_str(), 0700);
    return xml_->SaveFile(UserFile(login).c_str(), &md::class_of<QZUser>(), &user, true, true);
  }

  // The classes of the envelope requests the stand-in received, in order,
  // read from its output until one of class `until` came: each request's
  // "post <conn> ..." line follows its "recv <conn> <class> ..." line.
  std::vector<std::string> PostedUntil(const std::string &until) {
    std::vector<std::string> classes;
    std::map<int, std::string> last_class;  // by connection
    for (;;) {
      const std::string line = server_.NextLine();
      if (line.empty()) return classes;  // it never came
      char cls[64] = {};
      int conn = 0;
      if (sscanf(line.c_str(), "recv %d %63s", &conn, cls) == 2) {
        last_class[conn] = cls;
      } else if (sscanf(line.c_str(), "post %d", &conn) == 1) {
        classes.push_back(last_class[conn]);
        if (classes.back() == until) return classes;
      }
    }
  }

  DevServer server_;
};

}  // namespace testsupport
