/*
 * Runs a private X server as a child process and works it from outside through Xlib. The Xvfb
 * constructor forks the server and learns its display number over a pipe; that display name then
 * opens an XSession, whose calls find windows, send input and read pixels off the root window.
 * Input and close requests are synced before the call returns, so the server has handled them,
 * though the program under test may not have reacted yet. The OpenGL check draws through GLFW,
 * reads the result back through an XSession, and can run in a child process whose output and exit
 * status become a util::Status.
 */
#include "platform/testing/x11/x_harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib's Status macro would shadow util::Status below.
#undef Status
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vantle::platform::testing {

namespace {

// The header names _XDisplay without including Xlib, so there it is a type of this namespace,
// distinct from Xlib's own; the cast bridges the two.
Display* Dpy(struct _XDisplay* d) { return reinterpret_cast<Display*>(d); }

// Pause between two looks, shared by the window waits and the OpenGL check.
constexpr auto kStep = std::chrono::milliseconds(20);

}  // namespace

// Returns only once the server has written its display number, which it does when it is ready for
// clients, or once starting it has failed; failure is left in error_, not thrown.
Xvfb::Xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = util::Error::New("Xvfb: pipe failed");
    return;
  }
  // A failed fork needs no branch of its own: the parent closes the only write end, the read below
  // sees end of file, and the missing newline sets error_.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 3);  // -displayfd writes the display number here
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The number may arrive in pieces, so only the newline ends it. If the server dies first, the
  // pipe reports end of file and the loop stops without waiting out the 30 s.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The short timeout brings the loop back to its deadline check at least twice a second.
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // pid_ stays set here, so the destructor still stops and reaps a server that was too slow.
  if (number.find('\n') == std::string::npos) {
    error_ = util::Error::New("Xvfb did not start (is the xvfb package installed?)");
    return;
  }
  // Xvfb writes the bare number: "99\n" becomes ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
  // pid_ is -1 when the pipe or the fork failed, and kill(-1) would signal every process this user
  // may signal. The waitpid keeps the stopped server from staying a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {

// Xlib's default handler ends the process on any protocol error. A window the test looks
// at may be destroyed by its program between the listing and a property read (BadWindow),
// which only means it is gone: the query answers nothing and the look goes on.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XSession::XSession(const std::string& display) {
  // The handler belongs to the whole process, not to one connection, so a static installs it once,
  // before the first display is opened. A failed connection does not go through it: XOpenDisplay
  // returns null and ok() is false.
  static const bool installed = (XSetErrorHandler(IgnoreXErrors), true);
  (void)installed;
  display_ = reinterpret_cast<struct _XDisplay*>(XOpenDisplay(display.c_str()));
}

XSession::~XSession() {
  if (display_) XCloseDisplay(Dpy(display_));
}

int XSession::ScreenWidth() const { return DisplayWidth(Dpy(display_), DefaultScreen(Dpy(display_))); }
int XSession::ScreenHeight() const { return DisplayHeight(Dpy(display_), DefaultScreen(Dpy(display_))); }

// Looks only at direct children of the root, which is where a program's windows sit when no window
// manager puts frames around them. Children come in stacking order from the bottom, so of several
// windows with one title the lowest visible one is returned.
std::optional<XWindowInfo> XSession::FindWindow(std::string_view title) {
  Display* d = Dpy(display_);
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::optional<XWindowInfo> found;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    // Fails both for a window without a title and for one destroyed since the listing.
    if (!XFetchName(d, children[i], &name) || !name) continue;
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    // A window that is created but not yet mapped is passed over, so a caller never clicks at
    // something that is not on screen.
    if (!match || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    int x = 0, y = 0;
    ::Window child = 0;
    // The attributes give a position relative to the parent and outside the border; translating
    // the window's own (0, 0) gives the inside corner in screen coordinates.
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    found = XWindowInfo{children[i], x, y, a.width, a.height};
  }
  if (children) XFree(children);
  return found;
}

// Looks before it checks the time, so even a zero wait makes one attempt.
std::optional<XWindowInfo> XSession::WaitWindow(std::string_view title, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto w = FindWindow(title)) return w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kStep);
  }
}

// An unmapped window counts as gone too, because FindWindow reports viewable ones only.
bool XSession::WaitGone(std::string_view title, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (FindWindow(title)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kStep);
  }
  return true;
}

// Only a request: the program decides what to do with the message, so a caller follows up with
// WaitGone to learn whether the window went.
void XSession::RequestClose(unsigned long window) {
  Display* d = Dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
}

// Each step is synced because Xlib buffers requests; without that, motion, press and release could
// reach the server together and the pauses between them would mean nothing.
void XSession::Click(int x, int y) {
  Display* d = Dpy(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  // Let the program see the pointer over the control before the press.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

namespace {

// Key codes name physical keys and carry no case, so Shift goes down before the key and comes up
// after it. A keysym that no key produces has code 0 and is dropped without an error.
void HoldKey(Display* d, KeySym sym, bool shift) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  if (code == 0) return;
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  // Held across a frame, so a program that samples key state per frame sees it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
  XSync(d, False);
}

}  // namespace

void XSession::PressKey(const char* keysym) { HoldKey(Dpy(display_), XStringToKeysym(keysym), false); }

void XSession::TypeText(std::string_view text) {
  for (char c : text) {
    // Letters and digits are their own keysym names, while blanks and punctuation need spelled-out
    // ones.
    const char* name = c == ' ' ? "space" : c == '-' ? "minus" : c == '.' ? "period" : c == '_' ? "underscore" : nullptr;
    const bool upper = c >= 'A' && c <= 'Z';
    const char one[2] = {static_cast<char>(upper ? c - 'A' + 'a' : c), 0};
    // 'A' presses "a" with Shift, '_' presses "underscore" with Shift, since it shares the key of
    // '-', and '-' presses "minus" alone.
    HoldKey(Dpy(display_), XStringToKeysym(name ? name : one), upper || c == '_');
  }
}

void XSession::MoveTo(int x, int y) {
  Display* d = Dpy(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

Rgb XSession::Pixel(int x, int y) {
  Display* d = Dpy(display_);
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // No real colour has a negative part, so this never equals an expected one.
  if (!img) return {-1, -1, -1};
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  // Assumes 8 bits a channel with red on top, as on the 24-bit screen started above: 0xff00ff
  // gives (255, 0, 255).
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
          static_cast<int>(p & 0xff)};
}

// Copies from the root window, so whatever overlaps the region is in the picture. The region must
// lie within the screen, or XGetImage fails.
util::Status XSession::SavePng(const std::string& path, const std::optional<XWindowInfo>& region) {
  Display* d = Dpy(display_);
  const int x = region ? region->x : 0, y = region ? region->y : 0;
  const int w = region ? region->width : ScreenWidth(), h = region ? region->height : ScreenHeight();
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return util::Error::New("XGetImage failed");
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      // Rows are packed without padding: with w = 4, pixel (1, 2) starts at byte (2 * 4 + 1) * 3 =
      // 27. The row stride of 0 passed to libpng below means the same layout.
      unsigned char* o = &rgb[(static_cast<std::size_t>(j) * w + i) * 3];
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  }
  XDestroyImage(img);
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(w);
  out.height = static_cast<png_uint_32>(h);
  out.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&out, path.c_str(), 0, rgb.data(), 0, nullptr)) {
    return util::Error::New(fmt::format("writing {} failed", path));
  }
  return util::OkStatus();
}

namespace {

util::Status CheckOpenGLDrawsHere(const std::string& display) {
  // Static because GLFW takes a plain function pointer, so the callback can capture nothing.
  static std::string glfwError;
  glfwSetErrorCallback([](int, const char* text) { glfwError = text; });
  ::setenv("DISPLAY", display.c_str(), 1);
  auto fail = [&](std::string_view step, std::string renderer = "") {
    return util::Error::New(fmt::format("OpenGL under Xvfb: {} failed (GLFW: {}; GL_RENDERER: {})",
                                        step, glfwError.empty() ? "none" : glfwError,
                                        renderer.empty() ? "unknown" : renderer));
  };
  if (!glfwInit()) return fail("glfwInit");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* w = glfwCreateWindow(64, 64, "vantle-gl-check", nullptr, nullptr);
  if (!w) {
    // The error text is built before glfwTerminate, so a later GLFW error cannot replace the one
    // that explains the failure.
    auto err = fail("creating an OpenGL 3.3 window");
    glfwTerminate();
    return err;
  }
  glfwMakeContextCurrent(w);
  // Needs the context made current above; the copy outlives it for the messages after the
  // teardown.
  const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::string renderer = r ? r : "";
  // A separate connection, so the check sees what the server shows rather than what OpenGL
  // believes it drew.
  XSession x(display);
  std::optional<XWindowInfo> info;
  Rgb got{-1, -1, -1};
  if (x.ok() && (info = x.WaitWindow("vantle-gl-check"))) {
    // A frame or two may pass before the server has the picture.
    for (int i = 0; i < 50 && !(got == Rgb{255, 0, 255}); ++i) {
      glClearColor(1, 0, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      glfwSwapBuffers(w);
      glFinish();
      // The middle of the 64 x 64 window. Up to 50 tries with kStep between them allow about a
      // second.
      got = x.Pixel(info->x + 32, info->y + 32);
      if (!(got == Rgb{255, 0, 255})) std::this_thread::sleep_for(kStep);
    }
  }
  glfwDestroyWindow(w);
  glfwTerminate();
  // Judged after the teardown, in the order of the steps, so the first one that failed is named.
  if (!x.ok()) return fail("connecting to " + display, renderer);
  if (!info) return fail("mapping the window", renderer);
  if (!(got == Rgb{255, 0, 255})) {
    return fail(fmt::format("reading back (255, 0, 255): got ({}, {}, {})", got.r, got.g, got.b), renderer);
  }
  return util::OkStatus();
}

}  // namespace

util::Status CheckOpenGLDrawsInThisProcess(const std::string& display) { return CheckOpenGLDrawsHere(display); }

// Runs the check program with its stdout on a pipe: exit 0 is success, otherwise the text it
// printed becomes the error.
util::Status CheckOpenGLDraws(const std::string& display) {
  constexpr auto kLimit = std::chrono::seconds(60);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return util::Error::New("OpenGL under Xvfb: pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only exec between fork and exec: the test process has threads.
    ::dup2(out[1], 1);
    ::execl(VANTLE_GL_CHECK, VANTLE_GL_CHECK, display.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return util::Error::New("OpenGL under Xvfb: fork failed");
  }
  std::string text;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    // Recomputed each round, so output arriving in pieces cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file: the program has exited or closed its stdout.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tested before the exit status, since the SIGKILL sent above would otherwise be reported as a
  // failed program.
  if (timedOut) return util::Error::New("OpenGL under Xvfb: the check did not end within 60 s");
  // 127 is what the child exits with when exec fails; a program ended by a signal has no exit
  // status at all.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    return util::Error::New("OpenGL under Xvfb: the check's program " + std::string(VANTLE_GL_CHECK) + " failed");
  }
  if (WEXITSTATUS(status) != 0) return util::Error::New(text);
  return util::OkStatus();
}

}  // namespace vantle::platform::testing
