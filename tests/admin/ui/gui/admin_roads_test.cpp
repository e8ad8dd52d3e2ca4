// The administration program's end-to-end roads over real processes:
// tovix-admin runs on the test's display in a folder of its own (copies of the
// program and libsv.so, a configuration with the service library disabled)
// against the stand-in server. The test watches it only from outside: X for
// its window, the stand-in's record for its requests, its exit status. It is
// the child subreaper, so what the program leaves behind comes back to it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/image.h>
#include <wx/weakref.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/easy_sqlite.h"
#include "admin_standin.h"
#include "devserver_process.h"
#include "gui/gui_harness.h"
#include "live_children.h"
#include "loopback_bind.h"
#include "md_packages/devserver_rec.h"
#include "recording_ui_services.h"
#include "temp_dir.h"
#include "ui/dialog_layout.h"
#include "ui/gui_bridge.h"
#include "ui/list_ctrl_ex.h"
#include "ui/login_dlg.h"
#include "ui/module_select_dlg.h"
#include "ui/producer_dlg.h"
#include "ui_logic/login_form.h"
#include "ui_logic/menu_ids.h"
#include "wait.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char **environ;

namespace admin_roads_test {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DevServer;
using testsupport::LiveChildren;
namespace fs = std::filesystem;

// ---- what the stand-in received -------------------------------------------

using testsupport::Received;

// The requests in the XML envelope the stand-in recorded, in order.
std::vector<Received> PostedRequests(const std::string &db) {
  return testsupport::PostedRequests(testsupport::ReadReceived(db));
}

std::vector<std::string> Classes(const std::vector<Received> &rows) {
  std::vector<std::string> classes;
  for (const Received &row : rows) classes.push_back(row.cls);
  return classes;
}

// ---- the program as a process ---------------------------------------------

// tovix-admin started in the current folder, its standard output and error
// going to a file there (kept with the folder when the test fails).
class Program {
 public:
  Program() = default;
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  bool Start(const std::string &path, const std::string &output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string arg0 = path;
    char *argv[] = {arg0.data(), nullptr};
    const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) pid_ = -1;
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Whether it has ended or never started (reaped here, its status kept).
  bool Ended() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return pid_ <= 0;
  }

  // Its exit status once it ended within the limit; -1 when a signal ended
  // it; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    testsupport::WaitUntil([&] { return Ended(); }, limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- the program's window, seen through X ---------------------------------

struct DisplayCloser {
  void operator()(Display *display) const { XCloseDisplay(display); }
};
struct ImageDeleter {
  void operator()(XImage *image) const { XDestroyImage(image); }
};

// The screen's content under another process's top-level window.
std::unique_ptr<XImage, ImageDeleter> GrabWindow(Display *display, Window window) {
  XSync(display, False);
  XWindowAttributes attrs{};
  Window child = 0;
  int x = 0, y = 0;
  const Window root = DefaultRootWindow(display);
  if (!XGetWindowAttributes(display, window, &attrs) ||
      !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    return nullptr;
  }
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int width = std::min(x + attrs.width, screen_w) - left;
  const int height = std::min(y + attrs.height, screen_h) - top;
  if (width <= 0 || height <= 0) return nullptr;
  return std::unique_ptr<XImage, ImageDeleter>(
      XGetImage(display, root, left, top, width, height, AllPlanes, ZPixmap));
}

// How many pixels are exactly the given pure colour: all bits of the named
// channels on, all others off.
int CountPure(XImage *image, bool red, bool green, bool blue) {
  const unsigned long want =
      (red ? image->red_mask : 0) | (green ? image->green_mask : 0) | (blue ? image->blue_mask : 0);
  const unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
  int count = 0;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) count += (XGetPixel(image, x, y) & mask) == want;
  }
  return count;
}

unsigned Scaled(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  const int shift = __builtin_ctzl(mask);
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

bool SavePng(XImage *image, const std::string &path) {
  wxImage png(image->width, image->height, false);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      png.SetRGB(x, y, Scaled(pixel, image->red_mask), Scaled(pixel, image->green_mask),
                 Scaled(pixel, image->blue_mask));
    }
  }
  return png.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

// Counts the top-level windows any client maps on the display from its
// creation on, and keeps them.
class MapWatch {
 public:
  explicit MapWatch(Display *display) : display_(display) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  int Maps() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != MapNotify) continue;
      ++maps_;
      mapped_.push_back(event.xmap.window);
    }
    return maps_;
  }
  // The last one mapped that is still shown on the screen: a popup menu is
  // a top-level window of its own, mapped when it opens (beside a small
  // helper window of the toolkit's, off the screen); 0 when there is none.
  Window LastOnScreen() {
    Maps();
    for (auto it = mapped_.rbegin(); it != mapped_.rend(); ++it)
      if (OnScreen(*it)) return *it;
    return 0;
  }

 private:
  // A window of another client may be gone already: the error that asking
  // about it brings is no failure here.
  bool OnScreen(Window window) {
    XSync(display_, False);
    const auto previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    XWindowAttributes attrs{};
    const bool known = XGetWindowAttributes(display_, window, &attrs);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return known && attrs.map_state == IsViewable && attrs.x + attrs.width > 0 &&
           attrs.y + attrs.height > 0;
  }

  Display *display_;
  int maps_ = 0;
  std::vector<Window> mapped_;
};

// ---- the program's controls, found from outside -----------------------------

// Where a control lies in a window of the program, relative to the window's
// top-left corner: the same window is built here (the same code, fonts and
// display lay it out the same) and the control's centre is read from it.
// With no window manager there is no frame around the program's window.
wxPoint CentreIn(wxWindow &twin, int id) {
  twin.Layout();
  wxWindow *control = wxWindow::FindWindowById(id, &twin);
  EXPECT_NE(control, nullptr) << id;
  if (!control) return {};
  // The controls asked for sit directly on the window's client area.
  EXPECT_EQ(control->GetParent(), &twin);
  const wxRect rect = control->GetRect();
  return twin.GetClientAreaOrigin() + rect.GetPosition() + rect.GetSize() / 2;
}

// A point a few pixels into a list's first row, from the list's top-left
// corner: the rows start under the column labels.
wxPoint FirstRowIn(const CListCtrlEx &list) {
  return {8, list.GetColLabelSize() + 6};
}

// A point read from a twin of one of the program's windows, laid out as the
// program lays it out at its start. The twin goes as the program's windows
// go (Destroy, then the idle time).
template <class Window>
wxPoint TwinPoint(Window *twin, const std::function<wxPoint(Window &)> &read) {
  twin->Layout();
  const wxPoint point = read(*twin);
  wxWeakRef<wxWindow> gone(twin);
  twin->Destroy();
  guitest::PumpUntil([&] { return !gone; });
  return point;
}

template <class Window>
wxPoint TwinControl(Window *twin, int id) {
  return TwinPoint<Window>(twin, [id](Window &window) { return CentreIn(window, id); });
}

ui::CProducerDlg *MainWindowTwin(ui_logic::UiServices &services) {
  ui::CProducerDlg::Options options;
  options.services = &services;
  return new ui::CProducerDlg(options);
}

wxPoint MainWindowControl(int id) {
  testsupport::RecordingUiServices services;
  return TwinControl(MainWindowTwin(services), id);
}

// The project list's first row.
wxPoint MainWindowFirstRow() {
  testsupport::RecordingUiServices services;
  return TwinPoint<ui::CProducerDlg>(MainWindowTwin(services), [](ui::CProducerDlg &twin) {
    CListCtrlEx &list = *twin.project_list();
    return twin.GetClientAreaOrigin() + list.GetPosition() + FirstRowIn(list);
  });
}

// The update dialog's module list's first row: the list comes first in the
// dialog, inside its margin (a twin of that dialog would need a machine).
wxPoint UpdateDialogFirstRow() {
  testsupport::RecordingUiServices services;
  return TwinPoint<wxDialog>(new wxDialog(nullptr, wxID_ANY, "twin"), [&](wxDialog &twin) {
    const auto *list = new CListCtrlEx(&twin, wxID_ANY, &services, nullptr);
    const int margin = ui::DialogMargin(twin);
    return twin.GetClientAreaOrigin() + wxPoint(margin, margin) + FirstRowIn(*list);
  });
}

// The module selection's list's first row and its refresh button.
struct SelectionPoints {
  wxPoint first_row;
  wxPoint refresh;
};

SelectionPoints ModuleSelectionPoints(const std::string &folder) {
  testsupport::RecordingUiServices services;
  ui::GuiBridge bridge;
  SelectionPoints points;
  points.refresh = TwinPoint<ui::CModuleSelectDlg>(
      new ui::CModuleSelectDlg(folder, nullptr, nullptr, services, bridge),
      [&](ui::CModuleSelectDlg &twin) {
        CListCtrlEx &list = *twin.list();
        points.first_row = twin.GetClientAreaOrigin() + list.GetPosition() + FirstRowIn(list);
        return CentreIn(twin, ui::kRefreshButton);
      });
  return points;
}

wxPoint LoginDialogControl(int id) {
  testsupport::RecordingUiServices services;
  return TwinControl(new ui::CLoginDlg(QZLoginList{}, nullptr, services), id);
}

// The XTest extension's input calls, from the library the toolkit already
// loaded (its headers are not installed): the test's input goes to whatever
// window lies under the pointer, the program's included.
struct XTest {
  int (*motion)(Display *, int screen, int x, int y, unsigned long delay) = nullptr;
  int (*button)(Display *, unsigned button, int press, unsigned long delay) = nullptr;
  int (*key)(Display *, unsigned keycode, int press, unsigned long delay) = nullptr;
  explicit operator bool() const { return motion && button && key; }
  static const XTest &Get() {
    static const XTest test = [] {
      XTest found;
      found.motion =
          reinterpret_cast<decltype(found.motion)>(dlsym(RTLD_DEFAULT, "XTestFakeMotionEvent"));
      found.button =
          reinterpret_cast<decltype(found.button)>(dlsym(RTLD_DEFAULT, "XTestFakeButtonEvent"));
      found.key = reinterpret_cast<decltype(found.key)>(dlsym(RTLD_DEFAULT, "XTestFakeKeyEvent"));
      return found;
    }();
    return test;
  }
};

// ---- the roads -------------------------------------------------------------

// Pixels of the "open to" fills: all on pure green, none on pure red.
struct Fills {
  int green = 0;
  int red = 0;
};

constexpr char kLoggedOut[] = " - 【未登录】";

class AdminRoads : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    // What the program starts and leaves behind comes back to this process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::error_code error;
    for (const char *file : {ADMIN_PROGRAM_PATH, ADMIN_DRIVER_PATH, SV_LIBRARY_PATH}) {
      fs::copy_file(file, dir() + "/" + fs::path(file).filename().string(),
                    fs::copy_options::overwrite_existing, error);
      ASSERT_FALSE(error) << file << ": " << error.message();
    }
    fs::create_directories(dir() + "/config", error);
    fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml",
                  dir() + "/config/gui_default.xml", error);
    ASSERT_FALSE(error) << error.message();
    display_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display_) << "no display: run under xvfb-run";
  }

  void TearDown() override {
    // A program still running after a failure goes first, then whatever it
    // left running, each by pid.
    if (!program_.Ended()) {
      program_.Signal(SIGKILL);
      program_.WaitExit(60s);
    }
    for (pid_t pid : Leftovers()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Children that were not there when the program started, other than the
  // program itself: what it left behind.
  std::set<pid_t> Leftovers() const {
    std::set<pid_t> left;
    if (!started_) return left;
    for (pid_t pid : LiveChildren()) {
      if (!before_.count(pid) && pid != program_.pid()) left.insert(pid);
    }
    return left;
  }

  // The stand-in with the road's account, its projects and their seeds.
  void StartServer(const std::vector<std::string> &seeds) {
    std::vector<std::string> args = {"--db", db_, "--account", login_ + ":" + password_};
    args.insert(args.end(), seeds.begin(), seeds.end());
    server_ = std::make_unique<DevServer>();
    ASSERT_TRUE(server_->Start(args));
    base_ = "http://127.0.0.1:" + std::to_string(server_->http_port);
  }

  // The core's sample configuration with the road's caption (written byte
  // for byte), lock name, login and stand-in, the service library disabled.
  void WriteConfig(const std::string &caption) {
    ASSERT_TRUE(testsupport::WriteAdminConfig(std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml",
                                              dir() + "/config/qz_admin_root.xml",
                                              {caption, project_, login_, base_, false}));
  }

  // A first run of the display-free driver in the same folder leaves a saved
  // automatic login for the program.
  void SaveAutomaticLogin() {
    ChildProcess driver;
    ASSERT_TRUE(driver.Run(
        {dir() + "/tvx-admin-driver", "--login", login_ + ":" + password_ + ":save:auto"}));
    const std::vector<std::string> lines = driver.LinesUntil("end", 60s);
    ASSERT_EQ(driver.WaitExit(30s), std::optional<int>(0)) << testing::PrintToString(lines);
    ASSERT_NE(std::find(lines.begin(), lines.end(), "logged-in " + login_), lines.end())
        << testing::PrintToString(lines);
  }

  void StartProgram() {
    before_ = LiveChildren();
    started_ = true;
    ASSERT_TRUE(program_.Start(dir() + "/" + fs::path(ADMIN_PROGRAM_PATH).filename().string(),
                               dir() + "/tovix-admin.out"));
  }

  // The top-level window with that title, waited for while the program runs;
  // 0 when it ended or the limit passed first.
  Window WaitForTitle(const std::string &title) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!program_.Ended() && std::chrono::steady_clock::now() < end) {
      if (unsigned long found = guitest::WaitForWindow(title, 500ms)) return found;
    }
    return 0;
  }

  std::string LoggedIn(const std::string &caption) const {
    return caption + " - 【" + login_ + "-已登录】";
  }

  // Grabs the window until its fills are enough (the list is filled after
  // the login), saves the last grab as a PNG in the test folder and answers
  // the pixel counts of the last grab.
  Fills GrabFills(Window window, const std::string &png,
                  const std::function<bool(const Fills &)> &enough) {
    std::unique_ptr<XImage, ImageDeleter> image;
    Fills fills;
    testsupport::WaitUntil(
        [&] {
          image = GrabWindow(display_.get(), window);
          if (!image) return false;
          fills = {CountPure(image.get(), false, true, false),
                   CountPure(image.get(), true, false, false)};
          return enough(fills);
        },
        20s);
    if (image) {
      EXPECT_TRUE(SavePng(image.get(), dir() + "/" + png));
    }
    return fills;
  }

  // SIGTERM, then its exit status; a generous limit only catches a hang.
  std::optional<int> Terminate() {
    program_.Signal(SIGTERM);
    return program_.WaitExit(60s);
  }

  // The screen point at offset from the program's window's top-left corner.
  wxPoint OnScreen(Window window, const wxPoint &offset) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_.get(), window, DefaultRootWindow(display_.get()), offset.x,
                          offset.y, &x, &y, &child);
    return {x, y};
  }

  // Waits until the window is on screen and stays where it is: its title
  // comes before its map, and a click or key sent earlier would miss it.
  bool Settled(Window window) {
    wxPoint last(-1, -1);
    return testsupport::WaitUntil(
        [&] {
          XWindowAttributes attrs{};
          if (!XGetWindowAttributes(display_.get(), window, &attrs) ||
              attrs.map_state != IsViewable) {
            return false;
          }
          const wxPoint now = OnScreen(window, wxPoint(0, 0));
          const bool same = now == last;
          last = now;
          if (!same) std::this_thread::sleep_for(50ms);
          return same;
        },
        10s);
  }

  // Clicks of a pointer button (1 the left, 3 the right) at offset in the
  // program's window: two make a double click.
  void ClickAt(Window window, const wxPoint &offset, unsigned button = 1, int clicks = 1) {
    const XTest &test = XTest::Get();
    ASSERT_TRUE(test) << "no XTest";
    ASSERT_TRUE(Settled(window)) << "the window is not on screen";
    const wxPoint at = OnScreen(window, offset);
    test.motion(display_.get(), -1, at.x, at.y, 0);
    XSync(display_.get(), False);
    std::this_thread::sleep_for(100ms);
    for (int click = 0; click < clicks; ++click) {
      test.button(display_.get(), button, True, 0);
      test.button(display_.get(), button, False, 0);
    }
    XSync(display_.get(), False);
  }

  // A key pressed where the keyboard goes now, the pointer left where it
  // is: an open popup menu holds the keyboard.
  void PressKey(KeySym key) {
    const XTest &test = XTest::Get();
    ASSERT_TRUE(test) << "no XTest";
    const unsigned code = XKeysymToKeycode(display_.get(), key);
    test.key(display_.get(), code, True, 0);
    test.key(display_.get(), code, False, 0);
    XSync(display_.get(), False);
  }

  // A key pressed in the program's window: the pointer over it first, as the
  // display's focus follows the pointer without a window manager.
  void KeyIn(Window window, KeySym key) {
    const XTest &test = XTest::Get();
    ASSERT_TRUE(test) << "no XTest";
    ASSERT_TRUE(Settled(window)) << "the window is not on screen";
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_.get(), window, &attrs);
    const wxPoint at = OnScreen(window, wxPoint(attrs.width / 2, attrs.height - 4));
    test.motion(display_.get(), -1, at.x, at.y, 0);
    XSync(display_.get(), False);
    std::this_thread::sleep_for(200ms);
    const unsigned code = XKeysymToKeycode(display_.get(), key);
    test.key(display_.get(), code, True, 0);
    test.key(display_.get(), code, False, 0);
    XSync(display_.get(), False);
  }

  // What the program wrote holds no sanitizer's report and no failed
  // assertion of the toolkit.
  void ExpectNoReport() {
    const std::string output = testsupport::ReadFile(dir() + "/tovix-admin.out");
    for (const char *mark : {"Sanitizer", "runtime error", "assert"})
      EXPECT_EQ(output.find(mark), std::string::npos) << output;
  }

  const std::string tag_ = std::to_string(getpid());
  const std::string login_ = "roads" + tag_;
  const std::string password_ = "pw-" + tag_;
  // Names the single-instance lock.
  const std::string project_ = "admin-roads-" + tag_;
  const std::string db_ = "devserver.db";
  std::string base_ = "http://127.0.0.1:1";
  std::unique_ptr<DevServer> server_;
  Program program_;
  std::unique_ptr<Display, DisplayCloser> display_;
  std::set<pid_t> before_;
  bool started_ = false;
};

TEST_F(AdminRoads, MainWindowLogsInShowsTheOpenToFillsAndLogsOutOnSigterm) {
  const std::string all = "all-" + tag_, none = "none-" + tag_;
  StartServer({"--project", login_ + ":" + all + ":1.0", "--project", login_ + ":" + none + ":2.0",
               "--project-open", all + "=.+", "--project-open", none + "=", "--project-updates",
               all + "=3", "--program", all + "=p1:today:online", "--program", all + "=p2:today",
               "--program", none + "=p3"});
  const std::string caption = "Roads main " + tag_;
  WriteConfig(caption);
  SaveAutomaticLogin();
  const size_t driver_rows = PostedRequests(db_).size();

  StartProgram();
  const Window window = WaitForTitle(LoggedIn(caption));
  ASSERT_NE(window, 0u) << "no logged-in window; see tovix-admin.out";

  // The program's own requests: the introduction, the saved login, the
  // project query.
  std::vector<Received> posted;
  testsupport::WaitUntil(
      [&] {
        posted = PostedRequests(db_);
        posted.erase(posted.begin(), posted.begin() + std::min(driver_rows, posted.size()));
        return posted.size() >= 3;
      },
      30s);
  EXPECT_EQ(Classes(posted),
            (std::vector<std::string>{"qzIntroduce", "qzLogin", "qzQueryFeatureUpdate"}));

  // Open to all on green, open to none on red, both on the screen.
  const Fills fills =
      GrabFills(window, "main-window.png", [](const Fills &f) { return f.green > 0 && f.red > 0; });
  EXPECT_GT(fills.green, 0) << "no \"open to all\" fill in main-window.png";
  EXPECT_GT(fills.red, 0) << "no \"open to none\" fill in main-window.png";

  EXPECT_EQ(Terminate(), std::optional<int>(0));
  posted = PostedRequests(db_);
  posted.erase(posted.begin(), posted.begin() + std::min(driver_rows, posted.size()));
  ASSERT_EQ(Classes(posted), (std::vector<std::string>{"qzIntroduce", "qzLogin",
                                                       "qzQueryFeatureUpdate", "qzLogOut"}));
  EXPECT_EQ(posted[0].cookie, "");
  EXPECT_EQ(posted[1].cookie, "");
  // The log-out carries this login's token, as the project query did.
  EXPECT_FALSE(posted[2].cookie.empty());
  EXPECT_EQ(posted[3].cookie, posted[2].cookie);

  // Nothing the program started outlives it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Leftovers().empty(); }, 5s))
      << testing::PrintToString(Leftovers());
}

TEST_F(AdminRoads, ASilentServerLeavesTheWindowLoggedOutAndSigtermStillEndsIt) {
  // A bound port that does not listen: every connection is refused.
  int port = 0;
  const int closed = testsupport::BindLoopback(&port);
  ASSERT_GE(closed, 0);
  base_ = "http://127.0.0.1:" + std::to_string(port);
  const std::string caption = "Roads silent " + tag_;
  WriteConfig(caption);

  StartProgram();
  EXPECT_NE(WaitForTitle(caption + kLoggedOut), 0u) << "see tovix-admin.out";
  EXPECT_EQ(Terminate(), std::optional<int>(0));
  close(closed);
}

// Each bad setting is made in an otherwise complete folder; false when it
// could not be made.
struct BadSetting {
  const char *name;
  bool (*make)(const std::string &dir);
};

const BadSetting kBadSettings[] = {
    {"MissingRootConfiguration",
     [](const std::string &dir) {
       std::error_code error;
       return fs::remove(dir + "/config/qz_admin_root.xml", error);
     }},
    // A well-formed file of another record: the GUI file in the root's place.
    {"AnotherRootType",
     [](const std::string &dir) {
       std::error_code error;
       return fs::copy_file(dir + "/config/gui_default.xml", dir + "/config/qz_admin_root.xml",
                            fs::copy_options::overwrite_existing, error);
     }},
    // The user's GUI file never exists in a fresh folder.
    {"BothGuiFilesMissing",
     [](const std::string &dir) {
       std::error_code error;
       return fs::remove(dir + "/config/gui_default.xml", error) &&
              !fs::exists(dir + "/config/gui_user.xml", error);
     }},
};

void PrintTo(const BadSetting &setting, std::ostream *out) {
  *out << setting.name;
}

class AdminRoadsBadSettings : public AdminRoads, public testing::WithParamInterface<BadSetting> {};

TEST_P(AdminRoadsBadSettings, EndWith255WithoutAWindowOrARequest) {
  StartServer({});
  WriteConfig("Roads bad " + tag_);
  ASSERT_TRUE(GetParam().make(dir()));
  MapWatch maps(display_.get());

  StartProgram();
  EXPECT_EQ(program_.WaitExit(60s), std::optional<int>(255)) << "see tovix-admin.out";
  EXPECT_EQ(maps.Maps(), 0) << "a window was shown";
  EXPECT_TRUE(PostedRequests(db_).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AdminRoadsBadSettings, testing::ValuesIn(kBadSettings),
                         [](const testing::TestParamInfo<BadSetting> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(AdminRoads, Gb2312CaptionAndProjectNameAreShownEscaped) {
  // "中文" and "名称" in GB2312: no byte of either is valid UTF-8 there.
  const std::string caption = "\xD6\xD0\xCE\xC4 " + tag_;
  const std::string shown_caption = "\\xD6\\xD0\\xCE\\xC4 " + tag_;
  const std::string seeded = "\\xC3\\xFB\\xB3\\xC6-" + tag_;
  StartServer({"--project", login_ + ":" + seeded + ":1.0", "--project-open", seeded + "=.+"});
  WriteConfig(caption);
  SaveAutomaticLogin();

  StartProgram();
  const Window window = WaitForTitle(LoggedIn(shown_caption));
  ASSERT_NE(window, 0u) << "no window titled with the escaped caption; see tovix-admin.out";
  // The project with the GB2312 name is listed: its "open to all" fill shows.
  EXPECT_GT(
      GrabFills(window, "gb2312-window.png", [](const Fills &f) { return f.green > 0; }).green, 0);
  EXPECT_EQ(Terminate(), std::optional<int>(0));
}

// SIGTERM while the program waits in a box that a question of the machine
// opened on the GUI thread, inside that thread's own run: the refused
// project name's box over "项目创建" ("项目名不能为空"). The close answers the
// run's next question at once (the creation dialog does not open again),
// waits for the run to return, and the program ends with 0, no report.
TEST_F(AdminRoads, SigtermWhileTheRefusedProjectNamesBoxIsUpEndsWithStatusZero) {
  StartServer({"--project", login_ + ":alpha-" + tag_ + ":1.0"});
  const std::string caption = "Roads create " + tag_;
  WriteConfig(caption);
  SaveAutomaticLogin();
  const wxPoint add_project = MainWindowControl(ui_logic::kProjectButton);

  StartProgram();
  const Window window = WaitForTitle(LoggedIn(caption));
  ASSERT_NE(window, 0u) << "no logged-in window; see tovix-admin.out";
  ClickAt(window, add_project);
  const Window create = WaitForTitle("项目创建");
  ASSERT_NE(create, 0u) << "no creation dialog; see tovix-admin.out";
  // Enter in the empty name presses "创建": the machine refuses the name in
  // a box captioned as the program.
  KeyIn(create, XK_Return);
  ASSERT_NE(WaitForTitle(caption), 0u) << "no box; see tovix-admin.out";

  EXPECT_EQ(Terminate(), std::optional<int>(0)) << "see tovix-admin.out";
  ExpectNoReport();
}

// SIGTERM while the registration's refusal box is up over the login dialog:
// the dialog asked by the start-up thread through the bridge, or by the login
// button, inside the GUI thread's own run. The program ends with 0, no
// report.
class AdminRoadsLoginBox : public AdminRoads, public testing::WithParamInterface<bool> {};

TEST_P(AdminRoadsLoginBox, SigtermWhileTheRegistrationsBoxIsUpEndsWithStatusZero) {
  const bool from_button = GetParam();
  const std::string caption = "Roads login " + tag_;
  StartServer({});
  WriteConfig(caption);
  if (!from_button) {
    // A saved automatic login that the next server refuses: the start-up
    // thread then asks.
    SaveAutomaticLogin();
    server_ = std::make_unique<DevServer>();
    ASSERT_TRUE(server_->Start({"--db", "devserver2.db", "--account", login_ + ":other"}));
    base_ = "http://127.0.0.1:" + std::to_string(server_->http_port);
    WriteConfig(caption);
  }
  const wxPoint login_button = MainWindowControl(ui_logic::kLoginButton);
  const wxPoint register_link = LoginDialogControl(ui::kRegisterLink);

  StartProgram();
  const Window window = WaitForTitle(caption + kLoggedOut);
  ASSERT_NE(window, 0u) << "see tovix-admin.out";
  if (from_button) ClickAt(window, login_button);
  const Window login = WaitForTitle("登录");
  ASSERT_NE(login, 0u) << "no login dialog; see tovix-admin.out";
  ClickAt(login, register_link);
  const Window registration = WaitForTitle("Tovix -- 注册");
  ASSERT_NE(registration, 0u) << "no registration dialog; see tovix-admin.out";
  // Enter with the fields empty: the refusal's box.
  KeyIn(registration, XK_Return);
  ASSERT_NE(WaitForTitle(ui_logic::kRegisterBoxCaption), 0u) << "no box; see tovix-admin.out";

  EXPECT_EQ(Terminate(), std::optional<int>(0)) << "see tovix-admin.out";
  ExpectNoReport();
}

INSTANTIATE_TEST_SUITE_P(Askers, AdminRoadsLoginBox, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "LoginButton" : "StartUp");
                         });

// SIGTERM while a popup menu is open with an entry highlighted, and nobody to
// dismiss it: the close takes the menu down and the program ends with 0, no
// report. The main window's project menu runs as one of its commands; the
// update dialog is modeless, so nothing else held the close back from ending
// the machine and the dialog under its menu; the module selection's menu
// runs inside that dialog's modal run.
enum class PopupOver { kProjectList, kUpdateDialog, kModuleSelection };

struct MenuCase {
  const char *name;
  PopupOver over;
};

const MenuCase kMenuCases[] = {
    {"ProjectList", PopupOver::kProjectList},
    {"UpdateDialog", PopupOver::kUpdateDialog},
    {"ModuleSelection", PopupOver::kModuleSelection},
};

void PrintTo(const MenuCase &menu, std::ostream *out) {
  *out << menu.name;
}

class AdminRoadsMenu : public AdminRoads, public testing::WithParamInterface<MenuCase> {
 protected:
  // Waits until two looks at the window show the same, and answers that.
  std::string SteadyImage(Window window) {
    std::string last = "?";
    std::string now;
    testsupport::WaitUntil(
        [&] {
          std::unique_ptr<XImage, ImageDeleter> image = GrabWindow(display_.get(), window);
          now = image ? std::string(image->data, image->bytes_per_line * image->height) : "";
          const bool same = !now.empty() && now == last;
          last = now;
          if (!same) std::this_thread::sleep_for(50ms);
          return same;
        },
        10s);
    return now;
  }
};

TEST_P(AdminRoadsMenu, SigtermWhileAPopupMenuIsOpenEndsWithStatusZero) {
  const PopupOver over = GetParam().over;
  const std::string project = "menu-" + tag_;
  const std::string folder = dir() + "/prj";
  fs::create_directories(folder);
  for (const char *file : {"a.txt", "b.txt"}) std::ofstream(folder + "/" + file) << file;
  StartServer({});
  const std::string caption = "Roads menu " + tag_;
  WriteConfig(caption);
  // The driver saves the automatic login and creates the project over the
  // folder; a first version gives the update dialog its rows, and without
  // one the dialog maps the folder at once.
  const std::string login = login_ + ":" + password_ + ":save:auto";
  std::vector<std::string> steps = {dir() + "/tvx-admin-driver", "--submit-pause-ms", "0"};
  steps.insert(steps.end(), {"--login", login, "create", project, folder, "linux"});
  if (over == PopupOver::kUpdateDialog)
    steps.insert(steps.end(), {"submit", project, "1.0", folder});
  {
    ChildProcess driver;
    ASSERT_TRUE(driver.Run(steps));
    const std::vector<std::string> lines = driver.LinesUntil("end", 60s);
    ASSERT_EQ(driver.WaitExit(30s), std::optional<int>(0)) << testing::PrintToString(lines);
  }
  const wxPoint project_row = MainWindowFirstRow();
  const wxPoint module_row = UpdateDialogFirstRow();
  const SelectionPoints selection = ModuleSelectionPoints(folder);

  StartProgram();
  const Window main_window = WaitForTitle(LoggedIn(caption));
  ASSERT_NE(main_window, 0u) << "no logged-in window; see tovix-admin.out";
  Window window = main_window;
  wxPoint row = project_row;
  if (over != PopupOver::kProjectList) {
    // A double click on the project opens its update dialog. Until the list
    // shows the project, or while the machine still ends the login's work
    // (it refuses a second operation), nothing opens: the click comes again.
    const std::string title = "项目更新 -- 【" + project + "】";
    Window update = 0;
    for (int tries = 0; !update && tries < 20 && !program_.Ended(); ++tries) {
      ClickAt(main_window, project_row, 1, 2);
      update = guitest::WaitForWindow(title, 3s);
    }
    ASSERT_NE(update, 0u) << "no update dialog; see tovix-admin.out";
    window = update;
    row = module_row;
    if (over == PopupOver::kModuleSelection) {
      window = WaitForTitle("模块选择");
      ASSERT_NE(window, 0u) << "no module selection; see tovix-admin.out";
      ClickAt(window, selection.refresh);  // the folder's files become rows
      row = selection.first_row;
    }
  }

  MapWatch maps(display_.get());
  ClickAt(window, row, 3);
  Window menu = 0;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (menu = maps.LastOnScreen()) != 0; }, 10s))
      << "no menu; see tovix-admin.out";
  // The first entry highlighted: the menu looks different.
  const std::string plain = SteadyImage(menu);
  PressKey(XK_Down);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return SteadyImage(menu) != plain; }, 10s))
      << "no entry highlighted";

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(Terminate(), std::optional<int>(0)) << "see tovix-admin.out";
  RecordProperty("signal_to_exit_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - signalled)
                                      .count()));
  ExpectNoReport();
}

INSTANTIATE_TEST_SUITE_P(Menus, AdminRoadsMenu, testing::ValuesIn(kMenuCases),
                         [](const testing::TestParamInfo<MenuCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace admin_roads_test
