// The tray's window and UI thread: one GLFW window with an OpenGL 3 context and a Dear
// ImGui context, driven by the thread that calls Run (the process's main thread). Work
// from other threads is posted and runs on the UI thread in the order posted; posting
// wakes the loop. A frame is drawn only for input, posted work or a due UI timer (and
// the few frames ImGui needs to settle after one), never on a free-running clock.
//
// Thread safety: Post, Quit and Visible may be called from any thread; everything else
// on the UI thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/vantle-agent-gui/fonts.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"

struct GLFWwindow;

namespace vantle::gui {

struct ConfigApp;

struct UiOptions {
  int width = 700;
  int height = 520;
  std::string title = "VantleAgent";
  // Test aids: each changed frame's drawn items as JSON lines, and the number of frames
  // drawn so far.
  std::string dumpFile;
  std::string frameCountFile;
  // The window's view, drawn inside its full-size content window each frame, and a
  // step run after each frame has been handed to the screen.
  std::function<void()> view;
  std::function<void()> afterFrame;
};

// Room of at least `width` x `height` in the current ImGui window, under a dialog's
// content, so the dialog keeps its minimum size.
void NewDialogSpacer(float width, float height);

// A window of its own beside the main one that the loop drives too (side_window.h).
// UI thread only.
class LoopWindow {
 public:
  virtual ~LoopWindow() = default;
  virtual bool Pending() const = 0;  // wants a frame
  // Draws one frame in the window's own contexts, then makes the main window's current.
  virtual void Frame() = 0;
  virtual bool Gone() const = 0;  // closed: the loop releases it and lets it go
  virtual void Release() = 0;
};

class UiLoop;
// The widgets' host on this loop: the steady clock, a posted frame, a timed frame.
WidgetHost MakeWidgetHost(UiLoop& ui);

class UiLoop {
 public:
  explicit UiLoop(UiOptions options);
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Starts GLFW and makes the window (hidden); false when there is no display or GL.
  bool Init();
  // Centres and shows the window, then runs until Quit.
  void Run(ConfigApp& app);

  void Post(std::function<void()> job);
  void Quit();
  bool Visible() const { return visible_; }

  // UI thread only.
  void SetIcon(const std::vector<unsigned char>& rgba, int size);
  void Show();  // shows and focuses the window
  void Hide();
  void After(std::chrono::milliseconds delay, std::function<void()> job);
  // A frame at `when` (a pending tooltip), without other work.
  void WakeAt(std::chrono::steady_clock::time_point when);
  // Appends one drawn item to a frame dump's item list (JSON objects joined by commas);
  // the main window and the side windows write the same record.
  static void AppendItem(std::string& items, const char* kind, const std::string& text, float x, float y, float w,
                         float h, unsigned color, bool enabled);
  // The frame's drawn items for the dump.
  void Item(const char* kind, const std::string& text, float x, float y, float w, float h, unsigned color,
            bool enabled);
  const Fonts& fonts() const { return fonts_; }
  // This frame's pointer input, for the widgets.
  InputFrame Input() const;
  // The windows beside the main one: drawn after it, each when it wants a frame.
  void AddWindow(std::shared_ptr<LoopWindow> window);
  GLFWwindow* handle() const { return window_; }
  // One frame's items of another window for the dump.
  void DumpItems(const std::string& title, std::uint64_t frame, const std::string& items);

 private:
  void Draw(ConfigApp& app);
  void DrawProcessing(ConfigApp& app);
  void Dump();
  void RunJobs();
  void RunTimers();
  void RunWindows();

  UiOptions options_;
  GLFWwindow* window_ = nullptr;
  Fonts fonts_;
  std::atomic<bool> visible_{false};
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> job;
  };
  std::vector<Timer> timers_;
  int pendingFrames_ = 3;
  Vec2 pointer_{-1e9f, -1e9f};
  Vec2 pressedAt_[2] = {{-1e9f, -1e9f}, {-1e9f, -1e9f}};
  std::vector<PointerTap> taps_;  // since the last frame
  std::uint64_t frames_ = 0;
  std::string items_;      // this frame's items, as JSON array elements
  std::string lastDump_;
  std::FILE* dump_ = nullptr;
  int frameFd_ = -1;
  std::vector<std::shared_ptr<LoopWindow>> windows_;
};

}  // namespace vantle::gui
