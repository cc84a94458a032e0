/*
 * Runs the main window: it sleeps until something happens, then draws a few frames and sleeps
 * again. Input callbacks, posted jobs and due timers all reset one counter, pendingFrames_, and
 * Run draws while it is above zero and the window is visible. Each pass takes events first, then
 * jobs, timers, the main window's frame and last the side windows, so a change made by a job shows
 * in the same pass. Init must succeed before Run, because the window, its callbacks and the ImGui
 * context are made there. Draw collects the frame's items as JSON text, which Dump writes when it
 * differs from the last record.
 */
#include "cmd/vantle-agent-gui/ui_loop.h"

#include <fcntl.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/gui_log.h"
#include "cmd/vantle-agent-gui/theme.h"

namespace vantle::gui {

namespace {

using Clock = std::chrono::steady_clock;

// The window's ground colour, under every item.
constexpr float kGround = 36.0f / 255.0f;
constexpr ImU32 kOverlayShade = IM_COL32(0, 0, 0, 160);
constexpr ImU32 kPrimary = IM_COL32(0, 51, 102, 255);
// The counter is set to this value, not raised by it: one key press gives three frames, and a
// second press after the first of them starts again at three.
constexpr int kSettleFrames = 3;

// No frame's items look like this, so the first frame is always dumped.
constexpr const char* kNotDumped = "\x01";

// Works once Init has stored the loop as the window's user pointer, which it does before
// installing the callbacks.
UiLoop* From(GLFWwindow* w) { return static_cast<UiLoop*>(glfwGetWindowUserPointer(w)); }

}  // namespace

UiLoop::UiLoop(UiOptions options) : options_(std::move(options)) {}

// The order matters: the back ends release their objects while the ImGui and GL contexts still
// exist, then the contexts and the window go, and GLFW ends last. A null window_ means there is
// nothing of this to undo, as Init ends GLFW itself when window creation fails.
UiLoop::~UiLoop() {
  if (window_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  if (dump_) std::fclose(dump_);
  if (frameFd_ >= 0) ::close(frameFd_);
}

bool UiLoop::Init() {
  glfwSetErrorCallback([](int code, const char* text) {
    WriteGUILog("WARN", fmt::format("GLFW error {}: {}", code, text));
  });
  if (!glfwInit()) return false;
  // Kept hidden so that Run can centre the window before Show makes it visible.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // The application's identity as the desktop sees it (WM_CLASS).
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "VantleAgent");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vantle-agent-gui");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  window_ = glfwCreateWindow(options_.width, options_.height, options_.title.c_str(), nullptr, nullptr);
  if (!window_) {
    glfwTerminate();
    return false;
  }
  glfwSetWindowUserPointer(window_, this);
  glfwMakeContextCurrent(window_);
  // Buffer swaps do not wait for the display's refresh; the number of frames is bounded by
  // pendingFrames_ instead.
  glfwSwapInterval(0);
  // The "e" flag closes the file in any program this process executes. If the open fails, dump_
  // stays null and the dump functions return at once.
  if (!options_.dumpFile.empty()) dump_ = std::fopen(options_.dumpFile.c_str(), "we");
  if (!options_.frameCountFile.empty()) {
    frameFd_ = ::open(options_.frameCountFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }

  // Our callbacks first: the ImGui back end chains to them.
  auto wake = [](GLFWwindow* w) { From(w)->pendingFrames_ = kSettleFrames; };
  // Taps are read from the button events with the pointer position in event order: the
  // position sampled at frame time may already be past a release.
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
    From(w)->pendingFrames_ = kSettleFrames;
    From(w)->pointer_ = Vec2{static_cast<float>(x), static_cast<float>(y)};
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
    UiLoop* ui = From(w);
    ui->pendingFrames_ = kSettleFrames;
    // pressedAt_ has two slots, for the left (0) and right (1) buttons. Other buttons still cause
    // frames but record no tap.
    if (button > 1) return;
    if (action == GLFW_PRESS) ui->pressedAt_[button] = ui->pointer_;
    // A tap carries both the press and the release position, so a drag from one place to another
    // can be told from a click.
    if (action == GLFW_RELEASE) ui->taps_.push_back(PointerTap{button == 1, ui->pressedAt_[button], ui->pointer_});
  });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int, int, int, int) { From(w)->pendingFrames_ = kSettleFrames; });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { From(w)->pendingFrames_ = kSettleFrames; });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { From(w)->pendingFrames_ = kSettleFrames; });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { From(w)->pendingFrames_ = kSettleFrames; });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned) { From(w)->pendingFrames_ = kSettleFrames; });
  glfwSetWindowRefreshCallback(window_, wake);
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { From(w)->pendingFrames_ = kSettleFrames; });
  // Closing the window only hides it; the program runs on with its menu.
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
    // GLFW sets the close flag before it calls this, so it is cleared again. The loop ends by
    // quit_, not by this flag.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    From(w)->Hide();
  });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files to the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ApplyTheme(AppTheme(), ImGui::GetStyle());
  fonts_ = LoadTrayFonts();
  ImGui_ImplGlfw_InitForOpenGL(window_, true);
  ImGui_ImplOpenGL3_Init("#version 150");
  return true;
}

void UiLoop::Post(std::function<void()> job) {
  {
    // The lock covers just the push and is released before the wake-up, so the UI thread does not
    // wake to a held mutex.
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  // Without this the job could sit in the queue while Run sleeps in glfwWaitEvents.
  glfwPostEmptyEvent();
}

void UiLoop::Quit() {
  // Set before the empty event, so the loop finds it once woken. The pass under way still
  // finishes, since Run tests it at the top of the loop.
  quit_ = true;
  glfwPostEmptyEvent();
}

void NewDialogSpacer(float width, float height) { ImGui::Dummy(ImVec2(width, height)); }

void UiLoop::SetIcon(const std::vector<unsigned char>& rgba, int size) {
  // `rgba` must hold size * size * 4 bytes, for example 4096 for a 32 pixel icon. GLFWimage wants
  // a non-const pointer, but GLFW copies the pixels and does not write to them.
  GLFWimage image{size, size, const_cast<unsigned char*>(rgba.data())};
  glfwSetWindowIcon(window_, 1, &image);
}

void UiLoop::Show() {
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  visible_ = true;
  pendingFrames_ = kSettleFrames;
  lastDump_ = kNotDumped;  // a window shown again is dumped again
}

// pendingFrames_ is left as it is here; Run clears it on its next pass when it finds the window
// hidden.
void UiLoop::Hide() {
  glfwHideWindow(window_);
  visible_ = false;
}

void UiLoop::After(std::chrono::milliseconds delay, std::function<void()> job) {
  // No wake-up is needed: the caller is on the UI thread, so Run works out its next wait after
  // this timer has been added.
  timers_.push_back({Clock::now() + delay, std::move(job)});
}

InputFrame UiLoop::Input() const {
  InputFrame in = InputFrame::FromImGui();
  // Copied, not moved, so every widget that asks during one frame sees the same taps. Draw clears
  // them after the frame.
  in.taps = taps_;
  return in;
}

WidgetHost MakeWidgetHost(UiLoop& ui) {
  WidgetHost host;
  // An empty job is enough, since RunJobs asks for frames after running any job. The host keeps a
  // reference to `ui`, which must outlive it.
  host.requestFrame = [&ui] { ui.Post([] {}); };
  host.wakeAt = [&ui](UiTime when) { ui.WakeAt(when); };
  return host;
}

// The timer's job does nothing; RunTimers asks for frames whenever a timer was due.
void UiLoop::WakeAt(Clock::time_point when) { timers_.push_back({when, [] {}}); }

void UiLoop::AppendItem(std::string& items, const char* kind, const std::string& text, float x, float y, float w,
                        float h, unsigned color, bool enabled) {
  // `color` has red in its lowest byte, so kPrimary comes out as [0,51,102,255]. `text` must be
  // valid UTF-8, because dump() throws on anything else.
  nlohmann::json j = {{"kind", kind},
                      {"text", text},
                      {"x", std::lround(x)},
                      {"y", std::lround(y)},
                      {"w", std::lround(w)},
                      {"h", std::lround(h)},
                      {"color", {color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff, (color >> 24) & 0xff}},
                      {"enabled", enabled}};
  if (!items.empty()) items += ",";
  items += j.dump();
}

void UiLoop::Item(const char* kind, const std::string& text, float x, float y, float w, float h, unsigned color,
                  bool enabled) {
  AppendItem(items_, kind, text, x, y, w, h, color, enabled);
}

void UiLoop::RunJobs() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mu_);
    // The queue is taken whole and run without the lock, so a job may call Post without deadlock.
    // What it posts runs in the next pass.
    jobs.swap(jobs_);
  }
  if (jobs.empty()) return;
  for (auto& job : jobs) job();
  pendingFrames_ = kSettleFrames;
}

void UiLoop::RunTimers() {
  const auto now = Clock::now();
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->due <= now) {
      // Due timers are moved out before any job runs, because a job may call After and so change
      // timers_ during the walk. They run in the order they were added, not by due time.
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : due) t.job();
  if (!due.empty()) pendingFrames_ = kSettleFrames;
}

void UiLoop::DrawProcessing(ConfigApp& app) {
  if (!app.processing.visible) return;
  // The foreground list is drawn over every ImGui window, so the shade covers the view whatever
  // the view has drawn.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, kOverlayShade);
  Item("overlay", "", 0, 0, size.x, size.y, kOverlayShade, true);
  const std::string message = WithoutVariationSelectors(app.processing.message);
  const ImVec2 text = ImGui::CalcTextSize(message.c_str());
  // Centres the text across the window and puts it just below the middle. In a 700 x 520 window a
  // message 100 wide starts at (300, 268), with the spinner centred above it at (350, 244).
  const ImVec2 at((size.x - text.x) / 2, size.y / 2 + 8);
  if (app.processing.spinning) {
    // The angle comes from the clock, not from a frame count, so the arc turns at 5 radians a
    // second, about 1.26 seconds a turn, however often frames are drawn.
    const float a = static_cast<float>(std::fmod(glfwGetTime() * 5.0, 2 * M_PI));
    const ImVec2 centre(size.x / 2, size.y / 2 - 16);
    dl->PathArcTo(centre, 10, a, a + 4.2f, 24);
    dl->PathStroke(kPrimary, 0, 3);
    Item("spinner", "", centre.x - 10, centre.y - 10, 20, 20, kPrimary, true);
  }
  dl->AddText(at, IM_COL32_WHITE, message.c_str());
  Item("label", message, at.x, at.y, text.x, text.y, IM_COL32_WHITE, true);
  // The overlay takes every click, so nothing under it reacts.
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::InvisibleButton("##blocking", size);
}

void UiLoop::Draw(ConfigApp& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Without a window manager the window never has the focus; read the pointer directly.
  double mx = 0, my = 0;
  glfwGetCursorPos(window_, &mx, &my);
  // The position is overridden before NewFrame reads it. Outside the window (x of 700 in a window
  // 700 wide) the back end's own value stands.
  if (mx >= 0 && my >= 0 && mx < options_.width && my < options_.height) {
    ImGui::GetIO().MousePos = ImVec2(static_cast<float>(mx), static_cast<float>(my));
  }
  ImGui::NewFrame();
  items_.clear();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushFont(fonts_.regular);
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // The main view, then the processing overlay over it.
  if (options_.view) options_.view();
  DrawProcessing(app);
  ImGui::End();
  ImGui::PopFont();
  ImGui::Render();
  int fw = 0, fh = 0;
  // The viewport needs pixels, which differ from window units on a scaled display: 700 x 520 units
  // are 1400 x 1040 pixels at a scale of 2.
  glfwGetFramebufferSize(window_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(kGround, kGround, kGround, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ++frames_;
  if (frameFd_ >= 0) {
    // Emptied and written from offset 0 each time, so the file holds just the current count.
    const std::string text = fmt::format("{}\n", frames_);
    (void)::ftruncate(frameFd_, 0);
    (void)::pwrite(frameFd_, text.data(), text.size(), 0);
  }
  Dump();
  // Cleared after the view has run, so a tap is offered in one drawn frame and does not repeat in
  // the settling frames that follow.
  taps_.clear();
  if (options_.afterFrame) options_.afterFrame();
}

void UiLoop::Dump() {
  // Settling frames that look the same add no record, so frame numbers in the dump can jump.
  if (!dump_ || items_ == lastDump_) return;
  lastDump_ = items_;
  std::fprintf(dump_, "{\"window\":%s,\"frame\":%llu,\"items\":[%s]}\n",
               nlohmann::json(options_.title).dump().c_str(), static_cast<unsigned long long>(frames_),
               items_.c_str());
  // Flushed at once so that a reader following the file sees the record without waiting for the
  // buffer to fill.
  std::fflush(dump_);
}

void UiLoop::AddWindow(std::shared_ptr<LoopWindow> window) { windows_.push_back(std::move(window)); }

// Unlike Dump, this does not compare with the previous items: each call writes a record.
void UiLoop::DumpItems(const std::string& title, std::uint64_t frame, const std::string& items) {
  if (!dump_) return;
  std::fprintf(dump_, "{\"window\":%s,\"frame\":%llu,\"items\":[%s]}\n", nlohmann::json(title).dump().c_str(),
               static_cast<unsigned long long>(frame), items.c_str());
  std::fflush(dump_);
}

void UiLoop::RunWindows() {
  // Copied: a window's frame may add another.
  const auto windows = windows_;
  for (const auto& w : windows) {
    if (!w->Gone() && w->Pending()) w->Frame();
  }
  // The predicate runs once for each window, so Release is called once before the loop drops its
  // pointer. Release must not add a window, since windows_ is being edited here.
  std::erase_if(windows_, [](const std::shared_ptr<LoopWindow>& w) {
    if (!w->Gone()) return false;
    w->Release();
    return true;
  });
}

void UiLoop::Run(ConfigApp& app) {
  if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) {
      // On a 1920 x 1080 screen a 700 x 520 window goes to (610, 280). Without a monitor or a
      // video mode it stays where it was created.
      glfwSetWindowPos(window_, (mode->width - options_.width) / 2, (mode->height - options_.height) / 2);
    }
  }
  Show();
  while (!quit_) {
    // A closed side window counts as pending too; otherwise the loop could go to sleep before
    // RunWindows releases it.
    const bool sidePending = std::any_of(windows_.begin(), windows_.end(),
                                         [](const std::shared_ptr<LoopWindow>& w) { return w->Pending() || w->Gone(); });
    if (pendingFrames_ > 0 || sidePending) {
      glfwPollEvents();
    } else if (!timers_.empty()) {
      const auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const Timer& a, const Timer& b) { return a.due < b.due; })->due;
      const double wait = std::chrono::duration<double>(next - Clock::now()).count();
      // When the nearest timer is already due the wait is skipped and RunTimers runs it in this
      // pass.
      if (wait > 0) glfwWaitEventsTimeout(wait);
    } else {
      glfwWaitEvents();
    }
    RunJobs();
    RunTimers();
    if (pendingFrames_ > 0 && visible_) {
      Draw(app);
      --pendingFrames_;
    } else if (!visible_) {
      // Left above zero, the counter would make every pass poll instead of wait, and the loop
      // would spin while the window is hidden.
      pendingFrames_ = 0;
      taps_.clear();  // no widget of a hidden window takes them
    }
    RunWindows();
  }
}

}  // namespace vantle::gui
