// The administration program's start-up against a bare wx frame, on the
// display of DISPLAY (run by hand under xvfb-run -a; not a test).
//
// tovix-admin runs in a folder of its own (its copy, libsv.so, a valid
// configuration with the service library disabled, the GUI file) against
// the stand-in server tvx-devserver; bare_frame shows a wxFrame of the size
// tovix-admin's window has. They start in turns, 10 times each after one
// untimed start of each: the time from the spawn until the X server reports
// a top-level window with the expected title viewable (polled every 5 ms).
// Each is then ended with SIGTERM and waited for. Printed: every run, the
// medians and ratio = bare median / tovix-admin median (goal: at least 0.7).
//
// Exit status 0 when every run brought its window up (and tovix-admin ended
// with 0), 1 otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver_process.h"
#include "gui/x_window_title.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kWindowLimit = std::chrono::seconds(20);
const char kCaption[] = "Tovix Admin start-up";
const char kLoggedOut[] = " - 【未登录】";

// A fresh folder below TMPDIR, removed with its content when the object goes.
struct Folder {
  Folder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/admin-startup-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  std::string path;
};

struct Found {
  Window window = 0;
  int width = 0;
  int height = 0;
};

// A viewable window with the title among the root's children or theirs (a
// window manager puts each top-level window into a frame of its own).
std::optional<Found> FindViewable(Display *display, Window parent, const std::string &title,
                                  int depth) {
  Window root = 0, up = 0;
  Window *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  std::unique_ptr<Window, int (*)(void *)> owned(children, XFree);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    if (guitest::XWindowTitle(display, children[i]) == title) {
      return Found{children[i], attributes.width, attributes.height};
    }
    if (depth > 0) {
      if (auto found = FindViewable(display, children[i], title, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

struct Run {
  double seconds = -1;  // negative: no window within the limit
  Found window;
  int status = -1;
};

// Spawns args (in the current folder), times it until its window is
// viewable, then ends it with SIGTERM.
Run TimeStart(Display *display, const std::vector<std::string> &args, const std::string &title) {
  Run run;
  testsupport::ChildProcess child;
  const auto start = Clock::now();
  if (!child.Run(args)) return run;
  while (Clock::now() - start < kWindowLimit) {
    XSync(display, False);
    if (auto found = FindViewable(display, DefaultRootWindow(display), title, 1)) {
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run.window = *found;
      break;
    }
    if (child.WaitExit(std::chrono::milliseconds(0))) break;  // ended early
    std::this_thread::sleep_for(kPoll);
  }
  run.status = child.Stop(SIGTERM);
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The sample configuration with the stand-in's addresses, a caption and a
// project (the single-instance lock's name) of this run's own, and the
// service library disabled. False when the sample cannot be read or written.
bool WriteConfig(const std::string &dir, int http_port) {
  std::ifstream sample(std::string(ADMIN_CONFIG_DIR) + "/qz_admin_root.xml", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
  if (text.find("<caption>") == std::string::npos) return false;
  ReplaceAll(text, "http://127.0.0.1:8080", "http://127.0.0.1:" + std::to_string(http_port));
  ReplaceAll(text, "<caption>Tovix Admin</caption>",
             std::string("<caption>") + kCaption + "</caption>");
  ReplaceAll(text, "<project>tovix-admin</project>",
             "<project>admin-startup-" + std::to_string(getpid()) + "</project>");
  ReplaceAll(text, "<b_enable_tovix>true</b_enable_tovix>",
             "<b_enable_tovix>false</b_enable_tovix>");
  std::ofstream out(dir + "/config/qz_admin_root.xml", std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main() {
  std::unique_ptr<Display, int (*)(Display *)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    std::fprintf(stderr, "no X display: run under xvfb-run -a\n");
    return 1;
  }
  Folder folder;
  if (folder.path.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  const std::string dir = folder.path;
  std::error_code ec;
  fs::create_directories(dir + "/config", ec);
  fs::create_directories(dir + "/standin", ec);
  for (const char *file : {TOVIX_ADMIN_PATH, SV_LIBRARY_PATH}) {
    fs::copy_file(file, dir + "/" + fs::path(file).filename().string(), ec);
    if (ec) {
      std::fprintf(stderr, "cannot copy %s: %s\n", file, ec.message().c_str());
      return 1;
    }
  }
  fs::copy_file(std::string(ADMIN_CONFIG_DIR) + "/gui_default.xml", dir + "/config/gui_default.xml",
                ec);

  // The stand-in keeps its log in its working folder: a folder of its own.
  testsupport::DevServer server;
  if (chdir((dir + "/standin").c_str()) != 0 ||
      !server.Start({"--port", "0", "--http-port", "0", "--db", dir + "/standin/devserver.db",
                     "--account", "producer:secret"}) ||
      chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "tvx-devserver does not start\n");
    return 1;
  }
  // Its output is read away, or its pipe would fill.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) server.NextLine(std::chrono::milliseconds(200));
  });
  if (!WriteConfig(dir, server.http_port)) {
    std::fprintf(stderr, "the sample configuration cannot be written\n");
    stop = true;
    drain.join();
    return 1;
  }

  const std::string admin_title = std::string(kCaption) + kLoggedOut;
  const std::string bare_title = "bare frame start-up";
  const std::vector<std::string> admin_args = {dir + "/tovix-admin"};
  Found size{0, 830, 600};
  auto bare_args = [&] {
    return std::vector<std::string>{BARE_FRAME_PATH, bare_title, std::to_string(size.width),
                                    std::to_string(size.height)};
  };

  bool ok = true;
  auto check = [&](const char *what, const Run &run, bool need_zero) {
    if (run.seconds < 0) {
      std::printf("%s: no window within %lld s\n", what,
                  static_cast<long long>(kWindowLimit.count()));
      ok = false;
    } else if (need_zero && run.status != 0) {
      std::printf("%s: ended with status %d after SIGTERM\n", what, run.status);
      ok = false;
    }
  };

  // One untimed start of each: the files come into the page cache.
  const Run first = TimeStart(display.get(), admin_args, admin_title);
  check("tovix-admin (untimed)", first, true);
  if (first.seconds >= 0) size = first.window;
  std::printf("tovix-admin window: %d x %d\n", size.width, size.height);
  check("bare_frame (untimed)", TimeStart(display.get(), bare_args(), bare_title), false);

  std::vector<double> admin_times, bare_times;
  for (int i = 0; ok && i < kRuns; ++i) {
    const Run admin = TimeStart(display.get(), admin_args, admin_title);
    check("tovix-admin", admin, true);
    const Run bare = TimeStart(display.get(), bare_args(), bare_title);
    check("bare_frame", bare, false);
    if (!ok) break;
    admin_times.push_back(admin.seconds);
    bare_times.push_back(bare.seconds);
    std::printf("run %2d: tovix-admin %.3f s, bare_frame %.3f s\n", i + 1, admin.seconds,
                bare.seconds);
    std::fflush(stdout);
  }
  stop = true;
  drain.join();
  server.Stop();
  if (!ok) return 1;

  const double admin = Median(admin_times);
  const double bare = Median(bare_times);
  const double ratio = bare / admin;
  std::printf("median: tovix-admin %.3f s, bare_frame %.3f s, ratio %.3f (goal >= 0.70)%s\n", admin,
              bare, ratio, ratio >= 0.7 ? "" : "  MISSED");
  return 0;
}
