// tvx-admin-driver: runs the administration core without a display, in the
// working folder it is started in (the core's files are relative to it), with
// libsv.so and libtovix.so beside the driver's own file.
//
//   tvx-admin-driver [--login LOGIN:PASSWORD[:save][:auto]]...
//                    [--register LOGIN:PASSWORD] [--wait-line]
//                    [--new-version-answer N] [--update-ready-answer N]
//
// The start-up function, then InitializeBiz on a start-up thread while the
// main thread dispatches the hub (the GUI thread's role) to a listener that
// prints each event; the scripted user port answers the login dialog from
// the arguments, in order. When the start-up run ends logged out and a login
// answer is still unused, the main thread presses login (GuiCmdLogin). Then
// the projects, one per line, and, with --wait-line once a line arrives on
// stdin, the orderly end.
//
// Output lines: "event <code> <name>" (a failed login adds its code and
// code_txt), "logged-in <login>" or "logged-out", "project <name>", "login
// questions <n>" (how often the login dialog was asked), "end".
// Exit status: 0 logged in and listed, 1 otherwise, 255 when the start-up
// failed (with the reason on stderr).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

#include "admin/admin_startup.h"
#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "md_packages/qz_protocol.h"
#include "scripted_user_port.h"

namespace {

const char *EventName(int code) {
  switch (code) {
    case EVT_PRODUCER_START:
      return "EVT_PRODUCER_START";
    case EVT_INIT_OK:
      return "EVT_INIT_OK";
    case EVT_LOGIN_START:
      return "EVT_LOGIN_START";
    case EVT_LOGIN_OK:
      return "EVT_LOGIN_OK";
    case EVT_LOGIN_FAILED:
      return "EVT_LOGIN_FAILED";
    case EVT_LOG_OUT:
      return "EVT_LOG_OUT";
    case EVT_FEATURE_UPDATE:
      return "EVT_FEATURE_UPDATE";
    default:
      return "EVT_OTHER";
  }
}

class PrintingListener : public CEventListener {
 public:
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    if (code == EVT_LOGIN_FAILED && cls == &md::class_of<qzErr>() && record) {
      const auto *err = static_cast<const qzErr *>(record);
      printf("event %d %s %d %s\n", code, EventName(code), err->code, err->code_txt);
    } else {
      printf("event %d %s\n", code, EventName(code));
    }
    fflush(stdout);
  }
};

// "LOGIN:PASSWORD[:save][:auto]".
bool ParseAccount(const std::string &text, LoginAnswer::Kind kind, LoginAnswer *out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  out->kind = kind;
  out->login = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  const size_t flags = rest.find(':');
  out->password = rest.substr(0, flags);
  if (flags != std::string::npos) {
    const std::string options = rest.substr(flags);
    out->b_save_pw = options.find(":save") != std::string::npos;
    out->b_auto_login = options.find(":auto") != std::string::npos;
  }
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: tvx-admin-driver [--login LOGIN:PASSWORD[:save][:auto]]... "
          "[--register LOGIN:PASSWORD] [--wait-line] [--new-version-answer N] "
          "[--update-ready-answer N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  testsupport::ScriptedUserPort port;
  int answers = 0;
  bool wait_line = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if ((arg == "--login" || arg == "--register") && has_value) {
      LoginAnswer answer;
      if (!ParseAccount(argv[++i], arg == "--login" ? LoginAnswer::kLogin : LoginAnswer::kRegister,
                        &answer)) {
        return Usage();
      }
      port.QueueLogin(answer);
      ++answers;
    } else if (arg == "--wait-line") {
      wait_line = true;
    } else if (arg == "--new-version-answer" && has_value) {
      port.SetNewVersionAnswer(atoi(argv[++i]));
    } else if (arg == "--update-ready-answer" && has_value) {
      port.SetUpdateReadyAnswer(atoi(argv[++i]));
    } else {
      return Usage();
    }
  }

  AdminStartup start = StartAdminCore("", &port);
  if (start.status != AdminStartup::kOk) {
    fprintf(stderr, "start-up failed (%d): %s\n", static_cast<int>(start.status),
            start.detail.c_str());
    return 255;
  }
  CBizProducerMain *machine = start.machine;

  CEventHub &hub = CEventHub::Instance();
  PrintingListener listener;
  hub.RegisterRange(&listener, EVT_PRODUCER_START, EVT_SUBMIT_PROGRESS);
  std::mutex mutex;
  std::condition_variable wake;
  bool posted = false;
  bool started = false;
  hub.SetTarget([&] {
    std::lock_guard<std::mutex> lock(mutex);
    posted = true;
    wake.notify_all();
  });

  std::thread startup([&] {
    machine->InitializeBiz(0);
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
    wake.notify_all();
  });
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return posted || started; });
    const bool last = started;
    posted = false;
    lock.unlock();
    hub.Dispatch();
    if (last) break;
  }
  startup.join();
  hub.Dispatch();

  if (!machine->IsLoggedIn() && port.login_calls() < answers) {
    machine->GuiCmdLogin();
    hub.Dispatch();
  }

  const MainViewData view = machine->GetMainViewData();
  if (view.logged_in) {
    printf("logged-in %s\n", view.login.c_str());
  } else {
    printf("logged-out\n");
  }
  for (const QZProject &project : view.projects) printf("project %s\n", project.project);
  printf("login questions %d\n", port.login_calls());
  fflush(stdout);

  if (wait_line) {
    printf("waiting\n");
    fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  EndProducerMachine(machine);
  hub.Dispatch();
  hub.SetTarget({});
  hub.UnregisterAll(&listener);
  printf("end\n");
  fflush(stdout);
  return view.logged_in ? 0 : 1;
}
