// tvx-admin-look TITLE OUT.png [--limit SECONDS]
//
// The demo's eye on the administration program: waits until a top-level
// window of that title is viewable on the X display and shows both seeded
// "open to" fills (pure green and pure red), then saves the window as a PNG
// and prints its path. Exit 1 with the reason when that does not happen in
// time. A demo tool, not a product: libX11 and zlib only, so it runs beside
// the program without sharing its toolkit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A cell's fill is many pixels; a few stray ones are not a fill.
constexpr size_t kFillPixels = 16;
// Once both fills show, the rest of the window gets this long to settle.
constexpr std::chrono::milliseconds kSettle(300);
constexpr std::chrono::milliseconds kPoll(50);

struct DisplayCloser {
  void operator()(Display *display) const { XCloseDisplay(display); }
};
struct ImageDeleter {
  void operator()(XImage *image) const { XDestroyImage(image); }
};
struct XFreer {
  void operator()(void *data) const { XFree(data); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

// Windows come and go while the tree is read; a vanished one is simply not
// the one looked for, never a reason to end.
int IgnoreXError(Display *, XErrorEvent *) {
  return 0;
}

std::string TitleOf(Display *display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *raw = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 4096, False, utf8, &type, &format, &count,
                         &after, &raw) == Success) {
    std::unique_ptr<unsigned char, XFreer> data(raw);
    if (data && type == utf8 && format == 8) {
      return std::string(reinterpret_cast<char *>(data.get()), count);
    }
  }
  char *name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::unique_ptr<char, XFreer> owned(name);
    return owned.get();
  }
  return {};
}

bool Viewable(Display *display, Window window, XWindowAttributes &attributes) {
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The first viewable window titled `title` at or below `parent`; the titles of
// viewable windows seen on the way go to `seen`, for the failure message.
Window FindViewable(Display *display, Window parent, const std::string &title,
                    std::set<std::string> &seen) {
  Window root = 0, up = 0;
  Window *raw = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, parent, &root, &up, &raw, &count)) return 0;
  std::unique_ptr<Window, XFreer> children(raw);
  for (unsigned i = 0; i < count; ++i) {
    const Window child = children.get()[i];
    XWindowAttributes attributes;
    if (!Viewable(display, child, attributes)) continue;
    const std::string name = TitleOf(display, child);
    if (name == title) return child;
    if (!name.empty()) seen.insert(name);
    if (Window found = FindViewable(display, child, title, seen)) return found;
  }
  return 0;
}

unsigned Channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

// The window's pixels as rows of RGB bytes, read from the screen (the part
// inside it; a window is never read outside the screen).
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;
};

bool Grab(Display *display, Window window, Rgb &out) {
  XWindowAttributes attributes;
  if (!Viewable(display, window, attributes)) return false;
  const Window root = DefaultRootWindow(display);
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return false;
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + attributes.width, DisplayWidth(display, DefaultScreen(display)));
  const int bottom =
      std::min(y + attributes.height, DisplayHeight(display, DefaultScreen(display)));
  if (right <= left || bottom <= top) return false;
  XSync(display, False);
  Image image(XGetImage(display, root, left, top, static_cast<unsigned>(right - left),
                        static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap));
  if (!image) return false;
  out.width = right - left;
  out.height = bottom - top;
  out.bytes.resize(static_cast<size_t>(out.width) * out.height * 3);
  unsigned char *to = out.bytes.data();
  for (int row = 0; row < out.height; ++row) {
    for (int col = 0; col < out.width; ++col) {
      const unsigned long pixel = XGetPixel(image.get(), col, row);
      *to++ = static_cast<unsigned char>(Channel(pixel, image->red_mask));
      *to++ = static_cast<unsigned char>(Channel(pixel, image->green_mask));
      *to++ = static_cast<unsigned char>(Channel(pixel, image->blue_mask));
    }
  }
  return true;
}

size_t CountPixels(const Rgb &image, unsigned char r, unsigned char g, unsigned char b) {
  size_t count = 0;
  for (size_t i = 0; i + 2 < image.bytes.size(); i += 3) {
    if (image.bytes[i] == r && image.bytes[i + 1] == g && image.bytes[i + 2] == b) ++count;
  }
  return count;
}

// What of the two fills is still missing ("" once both show).
std::string MissingFills(const Rgb &image) {
  const bool green = CountPixels(image, 0, 255, 0) >= kFillPixels;
  const bool red = CountPixels(image, 255, 0, 0) >= kFillPixels;
  if (green && red) return "";
  if (green) return "the red (255,0,0) fill";
  if (red) return "the green (0,255,0) fill";
  return "the green (0,255,0) and red (255,0,0) fills";
}

void PutBigEndian(std::string &to, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>(value >> shift));
}

void PutChunk(std::string &png, const char *type, const std::string &data) {
  PutBigEndian(png, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  PutBigEndian(png, static_cast<uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
}

// A PNG of 8-bit RGB: one IDAT of the zlib-compressed rows, each with filter 0.
bool EncodePng(const Rgb &image, std::string &png) {
  const size_t stride = static_cast<size_t>(image.width) * 3;
  std::string rows;
  rows.reserve((stride + 1) * image.height);
  for (int row = 0; row < image.height; ++row) {
    rows.push_back('\0');
    rows.append(reinterpret_cast<const char *>(image.bytes.data()) + row * stride, stride);
  }
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef *>(rows.data()), rows.size(), 6) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string header;
  PutBigEndian(header, static_cast<uint32_t>(image.width));
  PutBigEndian(header, static_cast<uint32_t>(image.height));
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, filter 0, no interlace
  png = "\x89PNG\r\n\x1a\n";
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return true;
}

bool WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

int Fail(const std::string &reason) {
  std::fprintf(stderr, "tvx-admin-look: %s\n", reason.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: tvx-admin-look TITLE OUT.png [--limit SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 5) return Usage();
  const std::string title = argv[1];
  const std::string out_path = argv[2];
  double seconds = 20;
  if (argc == 5) {
    char *end = nullptr;
    seconds = std::strtod(argv[4], &end);
    if (std::string(argv[3]) != "--limit" || end == argv[4] || *end || !(seconds > 0) ||
        seconds > 3600) {
      return Usage();
    }
  }
  const std::string within = " within " + std::string(argc == 5 ? argv[4] : "20") + " s";
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return Fail("cannot open the X display (is DISPLAY set?)");
  XSetErrorHandler(IgnoreXError);

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::set<std::string> seen;
  bool found_once = false;
  std::string missing;
  for (;;) {
    XSync(display.get(), False);
    const Window window =
        FindViewable(display.get(), DefaultRootWindow(display.get()), title, seen);
    Rgb image;
    if (window && Grab(display.get(), window, image)) {
      found_once = true;
      missing = MissingFills(image);
      if (missing.empty()) {
        // The fills are painted; the rest of the window may still be.
        std::this_thread::sleep_for(kSettle);
        const bool again = Grab(display.get(), window, image);
        missing = again ? MissingFills(image) : "its fills while it stayed viewable";
        if (missing.empty()) {
          std::string png;
          if (!EncodePng(image, png)) return Fail("cannot compress the image");
          if (!WriteFile(out_path, png)) return Fail("cannot write " + out_path);
          std::printf("%s\n", out_path.c_str());
          return 0;
        }
      }
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(kPoll);
  }
  if (found_once) return Fail("the window '" + title + "' did not show " + missing + within);
  std::string others;
  for (const std::string &name : seen) others += (others.empty() ? "" : ", ") + ("'" + name + "'");
  return Fail("no viewable window titled '" + title + "'" + within +
              (others.empty() ? " (no titled window seen)" : " (seen: " + others + ")"));
}
