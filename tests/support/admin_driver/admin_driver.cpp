// tvx-admin-driver: runs the administration core without a display, in the
// working folder it is started in (the core's files are relative to it), with
// libsv.so and libtovix.so beside the driver's own file.
//
//   tvx-admin-driver [--login LOGIN:PASSWORD[:save][:auto]]...
//                    [--register LOGIN:PASSWORD] [--wait-line]
//                    [--new-version-answer N] [--update-ready-answer N]
//                    [--submit-pause-ms N] [--pause-before-submit] [STEP...]
//   STEP: create NAME FOLDER PLATFORM
//         submit NAME VERSION FOLDER [FEATURES [BOUND]]
//         grant NAME VERSION PATTERN
//         delete NAME
//         logout
//         stats NAME
//
// The start-up function, then InitializeBiz on a start-up thread while the
// main thread dispatches the hub (the GUI thread's role) to a listener that
// prints each event; the scripted user port answers the login dialog from
// the arguments, in order. When the start-up run ends logged out and a login
// answer is still unused, the main thread presses login (GuiCmdLogin). Then
// the projects, one per line.
//
// Then the steps, in order, each on the thread the window would use, and
// after each one the project list as the machine then holds it:
//   create  the creation dialog answered with the entries, then the selection
//           dialog with NAME (AddProject on the main thread); it succeeds when
//           EVT_ADD_PROJECT_OK came.
//   submit  the job made from FOLDER as the project update dialog makes it
//           (FEATURES the feature text, BOUND a file bound to the version);
//           EVT_SUBMIT_START, PrjUpdateSubmit on a worker thread while the
//           main thread dispatches, EVT_SUBMIT_DONE. It succeeds with result
//           word 0 and the success message as the last progress record.
//   grant   AutoUpdateToPrg on the main thread; succeeds with code 0.
//   delete  the main window's delete command over a selected row naming
//           NAME: its box printed and answered OK, then DeleteProject on the
//           main thread; succeeds with code 0 (-1 when NAME is not listed,
//           as the window then deletes nothing).
//   logout  LogOut on the main thread; succeeds when logged out after it.
//   stats   the seven statistics requests for project NAME on a worker
//           thread, as the statistics dialog's thread makes them (the crash
//           reports, which have no entry operation, by their event), each
//           into a fresh answer block; after each "stats <member> <code>"
//           and its rows as the page shows them: "row <member> <column>=<text>
//           ..." (cells joined by " | "; the summary as "cell <row> <column>
//           <text>"). Succeeds when every request gave 0.
// An optional argument of submit is taken unless it is a step word; give
// FEATURES as "" to name BOUND alone. With --wait-line, once a line arrives
// on stdin, the orderly end. --submit-pause-ms shortens the submit's pause
// after its size step (1500 ms) for tests. With --pause-before-submit each
// submit, once its job is made, prints "job <name> <modules>" and waits for a
// line on stdin: a test changes the folder there, as a user may between
// choosing it and pressing submit.
//
// Output lines: "event <code> <name>" (a failed login adds its code and
// code_txt), "logged-in <login>" or "logged-out", "project <name>", "login
// questions <n>" (how often the login dialog was asked); for each step
// "progress <point> <total> <text>" (a submit's records), "message <text>"
// (a message box the machine showed), "box <caption> <text>" (the delete
// box), "opened <name>" (the project update dialog opened), "result <step>
// [<name>] <code>" (the step's code: the machine's result, 0 for success; a
// create that made no project gives -1), then "list <name> version=<version>
// open=<reg_open_to>" for each project; last "end". No password and no login
// token is ever printed.
// Exit status: 0 logged in and every step succeeded, 1 otherwise (the failed
// step named on stderr), 2 for bad arguments, 255 when the start-up failed
// (with the reason on stderr).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_startup.h"
#include "admin/event_hub.h"
#include "admin/producer_main.h"
#include "admin/version_job.h"
#include "md_packages/qz_protocol.h"
#include "scripted_user_port.h"
#include "ui_logic/display_text.h"
#include "ui_logic/main_commands.h"
#include "ui_logic/stats_pages.h"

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
    case EVT_ADD_PROJECT_OK:
      return "EVT_ADD_PROJECT_OK";
    case EVT_ADD_PROJECT_FAILED:
      return "EVT_ADD_PROJECT_FAILED";
    case EVT_SUBMIT_START:
      return "EVT_SUBMIT_START";
    case EVT_SUBMIT_DONE:
      return "EVT_SUBMIT_DONE";
    default:
      return "EVT_OTHER";
  }
}

// Prints each event; a submit's progress records as "progress" lines, the
// last of which the submit step reads back.
class PrintingListener : public CEventListener {
 public:
  void OnEvent(int code, const md::md_class *cls, const void *record) override {
    if (code == EVT_SUBMIT_PROGRESS && cls == &md::class_of<msgPrgPtNofity>() && record) {
      const auto *progress = static_cast<const msgPrgPtNofity *>(record);
      printf("progress %d %d %s\n", progress->prg_pt, progress->prg_total, progress->msg.c_str());
      last_progress = progress->msg;
    } else if (code == EVT_LOGIN_FAILED && cls == &md::class_of<qzErr>() && record) {
      const auto *err = static_cast<const qzErr *>(record);
      printf("event %d %s %d %s\n", code, EventName(code), err->code, err->code_txt);
    } else {
      printf("event %d %s\n", code, EventName(code));
    }
    if (code == EVT_ADD_PROJECT_OK) ++projects_added;
    fflush(stdout);
  }

  // Read and written on the dispatching (main) thread only.
  std::string last_progress;
  int projects_added = 0;
};

// The hub's dispatch on the main thread while work runs on another thread,
// as the window's event loop does.
class MainLoop {
 public:
  explicit MainLoop(CEventHub &hub) : hub_(hub) {
    hub_.SetTarget([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      posted_ = true;
      wake_.notify_all();
    });
  }
  ~MainLoop() { hub_.SetTarget({}); }
  MainLoop(const MainLoop &) = delete;
  MainLoop &operator=(const MainLoop &) = delete;

  // Runs work on a thread of its own and dispatches until it has ended.
  void RunOnWorker(const std::function<void()> &work) {
    bool ended = false;
    std::thread worker([&] {
      work();
      std::lock_guard<std::mutex> lock(mutex_);
      ended = true;
      wake_.notify_all();
    });
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return posted_ || ended; });
      const bool last = ended;
      posted_ = false;
      lock.unlock();
      hub_.Dispatch();
      if (last) break;
    }
    worker.join();
    hub_.Dispatch();
  }

 private:
  CEventHub &hub_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool posted_ = false;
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

struct Step {
  std::string word;
  std::vector<std::string> args;
};

struct StepForm {
  const char *word;
  size_t required;
  size_t optional;
};

constexpr StepForm kStepForms[] = {
    {"create", 3, 0}, {"submit", 3, 2}, {"grant", 3, 0},
    {"delete", 1, 0}, {"logout", 0, 0}, {"stats", 1, 0},
};

const StepForm *FormOf(const std::string &word) {
  for (const StepForm &form : kStepForms) {
    if (word == form.word) return &form;
  }
  return nullptr;
}

// The steps from argv[first] on; false for an unknown word or a step short
// of its arguments.
bool ParseSteps(int argc, char **argv, int first, std::vector<Step> *steps) {
  for (int i = first; i < argc;) {
    const StepForm *form = FormOf(argv[i]);
    if (!form) return false;
    Step step{argv[i++], {}};
    for (size_t n = 0; n < form->required; ++n) {
      if (i >= argc) return false;
      step.args.emplace_back(argv[i++]);
    }
    for (size_t n = 0; n < form->optional && i < argc && !FormOf(argv[i]); ++n) {
      step.args.emplace_back(argv[i++]);
    }
    steps->push_back(std::move(step));
  }
  return true;
}

int Usage() {
  fprintf(stderr,
          "usage: tvx-admin-driver [--login LOGIN:PASSWORD[:save][:auto]]... "
          "[--register LOGIN:PASSWORD] [--wait-line] [--new-version-answer N] "
          "[--update-ready-answer N] [--submit-pause-ms N] [--pause-before-submit] "
          "[STEP...]\n"
          "STEP: create NAME FOLDER PLATFORM | submit NAME VERSION FOLDER [FEATURES [BOUND]] | "
          "grant NAME VERSION PATTERN | delete NAME | logout | stats NAME\n");
  return 2;
}

template <size_t N>
void CopyText(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
}

bool ReadWhole(const std::string &path, std::vector<char> *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The window's command side for a delete: the machine's code is kept.
class DeleteCommandMachine : public ui_logic::ProducerCommandMachine {
 public:
  explicit DeleteCommandMachine(CBizProducerMain &machine)
      : ProducerCommandMachine(machine), machine_(machine) {}
  void DeleteProject(const std::string &project) override {
    code = machine_.DeleteProject(project.c_str());
  }
  std::optional<int> code;

 private:
  CBizProducerMain &machine_;
};

// The window's dialog side for a delete: the box is printed and answered OK.
class OkBoxDialogs : public ui_logic::PendingDialogs {
 public:
  OkBoxDialogs() : PendingDialogs(nullptr) {}
  bool AskOkCancel(const std::string &text, const char *caption) override {
    printf("box %s %s\n", caption, text.c_str());
    return true;
  }
};

// Runs the steps on the machine and prints what each did.
class StepRunner {
 public:
  StepRunner(CBizProducerMain &machine, testsupport::ScriptedUserPort &port, CEventHub &hub,
             MainLoop &loop, PrintingListener &listener, bool pause_before_submit)
      : machine_(machine),
        port_(port),
        hub_(hub),
        loop_(loop),
        listener_(listener),
        pause_before_submit_(pause_before_submit) {}

  // The step's code: 0 for success.
  int Run(const Step &step) {
    const std::string &name = step.args.empty() ? std::string() : step.args[0];
    int code = 0;
    if (step.word == "create") {
      code = Create(step.args);
    } else if (step.word == "submit") {
      code = Submit(step.args);
    } else if (step.word == "grant") {
      code = machine_.AutoUpdateToPrg(name.c_str(), step.args[1].c_str(), step.args[2].c_str());
    } else if (step.word == "delete") {
      code = Delete(name);
    } else if (step.word == "logout") {
      machine_.LogOut();
      code = machine_.IsLoggedIn() ? -1 : 0;
    } else if (step.word == "stats") {
      code = Stats(name);
    }
    hub_.Dispatch();
    PrintPortRecords();
    printf("result %s%s%s %d\n", step.word.c_str(), name.empty() ? "" : " ", name.c_str(), code);
    for (const QZProject &project : machine_.GetMainViewData().projects) {
      printf("list %s version=%s open=%s\n", project.project, project.version,
             project.reg_open_to.c_str());
    }
    fflush(stdout);
    return code;
  }

 private:
  int Create(const std::vector<std::string> &args) {
    qzCreateProject entries{};
    CopyText(entries.project, args[0]);
    CopyText(entries.prj_local_dir, args[1]);
    CopyText(entries.platform, args[2]);
    port_.QueueCreateProject(entries);
    port_.QueueSelectProject(args[0]);
    const int added = listener_.projects_added;
    const int word = machine_.AddProject();
    hub_.Dispatch();
    if (listener_.projects_added > added) return 0;
    return word != 0 ? word : -1;
  }

  // The main window's delete command over a selected row holding name.
  int Delete(const std::string &name) {
    DeleteCommandMachine commands_machine(machine_);
    OkBoxDialogs dialogs;
    ui_logic::MainCommands commands(commands_machine, dialogs, ui_logic::DisplayText);
    ui_logic::ListSelection selection{
        {0}, [&name](int, const char *column) { return strcmp(column, "project") ? "" : name; }};
    commands.OnDelete(selection);
    if (!commands_machine.code) {
      fprintf(stderr, "delete: no project '%s' in the list\n", name.c_str());
      return -1;
    }
    return *commands_machine.code;
  }

  // The seven requests; the first nonzero code, else 0.
  int Stats(const std::string &project) {
    const ui_logic::StatsPlan plan = ui_logic::PlanForTab(0);
    const char *name = project.c_str();
    const ui_logic::IdName name_of = [this](int id) { return machine_.GetProjectName(id); };
    int first_failure = 0;
    const auto report = [&](const char *member, int code, const auto &rows) {
      printf("stats %s %d\n", member, code);
      for (const ui_logic::StatsRow &row : rows) {
        std::string line;
        for (const ui_logic::StatsCell &cell : row) {
          line +=
              (line.empty() ? "" : " | ") + cell.column + "=" + ui_logic::DisplayText(cell.text);
        }
        printf("row %s %s\n", member, line.c_str());
      }
      if (code != 0 && first_failure == 0) first_failure = code;
    };
    const auto rows_of = [](const auto &records, const auto &format) {
      std::vector<ui_logic::StatsRow> rows;
      for (const auto &record : records) rows.push_back(format(record));
      return rows;
    };
    ReqDatResult block;
    int code = 0;
    loop_.RunOnWorker([&] { code = machine_.ReqDatCommon(name, &block.common); });
    printf("stats common %d\n", code);
    if (code == 0) {
      for (const ui_logic::GridCell &cell : ui_logic::CommonCells(block.common.common)) {
        printf("cell %d %d %s\n", cell.row, cell.column, ui_logic::DisplayText(cell.text).c_str());
      }
    } else if (first_failure == 0) {
      first_failure = code;
    }
    // Accounts first: they name the programs of the later pages.
    loop_.RunOnWorker([&] { code = machine_.ReqDatAccount(name, &block.accounts); });
    report("accounts", code, rows_of(block.accounts, ui_logic::AccountRow));
    loop_.RunOnWorker([&] { code = machine_.ReqDatOnline(name, &block.online); });
    report("online", code, rows_of(block.online, ui_logic::OnlineRow));
    loop_.RunOnWorker([&] {
      code =
          machine_.ReqDatHistory(name, plan.t_from, plan.t_to, plan.filter.c_str(), &block.history);
    });
    report("history", code, rows_of(block.history, [&](const tb_qz_prg_history &run) {
             return ui_logic::HistoryRow(run, name_of);
           }));
    loop_.RunOnWorker([&] {
      code = machine_.ReqDatFeature(name, plan.t_from, plan.t_to, &block.feature_points);
    });
    report("features", code, rows_of(block.feature_points, [&](const tb_qz_feature_point &p) {
             return ui_logic::FeatureRow(p, name_of);
           }));
    loop_.RunOnWorker([&] {
      producer::StatsBlock crash;
      crash.result = QZE_NONE_SESSION;
      crash.query = {project, plan.t_from, plan.t_to, ""};
      crash.target = &block.crashes;
      plat::CsLock lock(machine_.MachineLock().Section());
      machine_.Automaton().PostEvent(producer::req_dat_crash, reinterpret_cast<intptr_t>(&crash));
      code = crash.result;
    });
    report("crashes", code, rows_of(block.crashes, [&](const tb_qz_crash_report &c) {
             return ui_logic::CrashRow(c, name_of);
           }));
    loop_.RunOnWorker([&] {
      code = machine_.ReqDatJournal(name, plan.t_from, plan.t_to, plan.filter.c_str(), &block.logs);
    });
    report("logs", code, rows_of(block.logs, ui_logic::JournalRow));
    return first_failure;
  }

  int Submit(const std::vector<std::string> &args) {
    QZSubmitJob job;
    CopyText(job.project, args[0]);
    CopyText(job.version, args[1]);
    job.modules = producer::ModulesOfFolder(args[2], nullptr, &job.modified);
    if (args.size() > 3) job.feature_list = args[3];
    if (args.size() > 4) {
      job.binded_file = args[4];
      if (!ReadWhole(args[4], &job.bind_data)) {
        fprintf(stderr, "submit: the bound file %s cannot be read\n", args[4].c_str());
        return QZE_FILE_READ_ERROR;
      }
    }
    if (pause_before_submit_) {
      printf("job %s %zu\n", job.project, job.modules.size());
      fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
    }
    listener_.last_progress.clear();
    hub_.PostCode(EVT_SUBMIT_START);
    int result = -1;
    loop_.RunOnWorker([&] { result = machine_.PrjUpdateSubmit(&job, &job.modules); });
    hub_.PostCode(EVT_SUBMIT_DONE);
    hub_.Dispatch();
    const std::string success =
        std::string("项目 - '") + job.project + "', 版本 - '" + job.version + "' 提交成功!!";
    if (result == 0 && listener_.last_progress != success) {
      fprintf(stderr, "submit: result 0 without the success message\n");
      return -1;
    }
    return result;
  }

  // The messages and opened dialogs since the last step.
  void PrintPortRecords() {
    const std::vector<testsupport::ScriptedUserPort::Message> messages = port_.messages();
    for (size_t i = messages_seen_; i < messages.size(); ++i) {
      printf("message %s\n", messages[i].text.c_str());
    }
    messages_seen_ = messages.size();
    const std::vector<QZProject> opened = port_.opened_projects();
    for (size_t i = opened_seen_; i < opened.size(); ++i) printf("opened %s\n", opened[i].project);
    opened_seen_ = opened.size();
  }

  CBizProducerMain &machine_;
  testsupport::ScriptedUserPort &port_;
  CEventHub &hub_;
  MainLoop &loop_;
  PrintingListener &listener_;
  const bool pause_before_submit_;
  size_t messages_seen_ = 0;
  size_t opened_seen_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  testsupport::ScriptedUserPort port;
  int answers = 0;
  bool wait_line = false;
  int submit_pause_ms = -1;
  bool pause_before_submit = false;
  std::vector<Step> steps;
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
    } else if (arg == "--submit-pause-ms" && has_value) {
      submit_pause_ms = atoi(argv[++i]);
    } else if (arg == "--pause-before-submit") {
      pause_before_submit = true;
    } else if (arg.rfind("--", 0) != 0) {
      if (!ParseSteps(argc, argv, i, &steps)) return Usage();
      break;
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
  if (submit_pause_ms >= 0) machine->SetSubmitPauseMs(submit_pause_ms);

  CEventHub &hub = CEventHub::Instance();
  PrintingListener listener;
  hub.RegisterRange(&listener, EVT_PRODUCER_START, EVT_SUBMIT_PROGRESS);
  bool ok = false;
  {
    MainLoop loop(hub);
    loop.RunOnWorker([&] { machine->InitializeBiz(0); });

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

    ok = view.logged_in;
    if (!ok && !steps.empty()) fprintf(stderr, "not logged in: no step runs\n");
    StepRunner runner(*machine, port, hub, loop, listener, pause_before_submit);
    for (size_t i = 0; ok && i < steps.size(); ++i) {
      const int code = runner.Run(steps[i]);
      if (code != 0) {
        fprintf(stderr, "step %zu (%s) failed with %d\n", i + 1, steps[i].word.c_str(), code);
        ok = false;
      }
    }

    if (wait_line) {
      printf("waiting\n");
      fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
    }
    EndProducerMachine(machine);
    hub.Dispatch();
  }
  hub.UnregisterAll(&listener);
  printf("end\n");
  fflush(stdout);
  return ok ? 0 : 1;
}
