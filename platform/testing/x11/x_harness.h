// Test support for windowed programs: a private Xvfb server, top-level windows found by
// title, clicks sent through XTest, pixels read back with XGetImage, PNG pictures of
// the screen, and the check that OpenGL draws on this server at all. Tests that use
// it fail, never skip, when the server or OpenGL cannot be had.
//
// An XSession is one connection: use it from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::platform::testing {

// An Xvfb server on a free display (-displayfd), 1280 x 1024 at 24 bits, no TCP; it is
// stopped when the object goes.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string display_;
  util::Error error_;
};

struct XWindowInfo {
  unsigned long id = 0;
  int x = 0;  // of the inside, in screen coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class XSession {
 public:
  explicit XSession(const std::string& display);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return display_ != nullptr; }
  int ScreenWidth() const;
  int ScreenHeight() const;

  // A mapped top-level window with this title.
  std::optional<XWindowInfo> FindWindow(std::string_view title);
  // Waits (up to `within`) for the window to be mapped, or to be gone.
  std::optional<XWindowInfo> WaitWindow(std::string_view title,
                                        std::chrono::milliseconds within = std::chrono::seconds(20));
  bool WaitGone(std::string_view title, std::chrono::milliseconds within = std::chrono::seconds(20));

  // Asks a window to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void RequestClose(unsigned long window);
  // A left click at a screen position.
  void Click(int x, int y);
  // Key presses through XTest to the window with the input focus, each held as a click
  // is: one key by its keysym name ("BackSpace", "Return"), or the characters of `text`
  // (letters, digits, blanks and "-._", upper case with Shift).
  void PressKey(const char* keysym);
  void TypeText(std::string_view text);
  // Moves the pointer to a screen position (hover, no click).
  void MoveTo(int x, int y);
  Rgb Pixel(int x, int y);
  // The screen, or one window of it, as a PNG file.
  util::Status SavePng(const std::string& path, const std::optional<XWindowInfo>& region = {});

 private:
  struct _XDisplay* display_ = nullptr;
};

// Opens a GLFW window with an OpenGL 3.3 core context on `display`, clears it to
// (255, 0, 255) and reads the colour back through X. The error names the failed step,
// GLFW's error and GL_RENDERER. The check runs in a program of its own (within 60 s):
// Mesa keeps allocations to the end that the caller's leak check would report.
util::Status CheckOpenGLDraws(const std::string& display);
// The same check in the calling process (what that program runs).
util::Status CheckOpenGLDrawsInThisProcess(const std::string& display);

}  // namespace vantle::platform::testing
