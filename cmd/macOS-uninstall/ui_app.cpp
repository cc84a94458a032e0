/*
 * Draws the windows that a Flow describes and hands the user's clicks back to it. App gives each
 * Flow window its own GLFW window and ImGui context, kept in natives_ under the Flow's window id.
 * Each pass of the loop in Run waits for events, runs the Flow's jobs, matches the native windows
 * to the Flow's list, draws if something changed and only then handles the clicks gathered while
 * drawing. Drawing does not change the Flow's state, so a click shows its effect in a later frame.
 */
#include "cmd/macOS-uninstall/ui_app.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/macOS-uninstall/icon_data.h"

namespace vantle::uninstall::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr ImU32 kBarColor = IM_COL32(0, 51, 102, 255);
const ImVec4 kPrimary{0.16f, 0.44f, 0.85f, 1.0f};
constexpr float kPad = 14.0f;
constexpr auto kMinFrameGap = std::chrono::milliseconds(25);  // 40 frames a second
// Longer than the minimum frame gap, so this period sets the pace when the spinner alone asks for
// frames.
constexpr double kSpinnerPeriod = 1.0 / 30;
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The fonts belong to the atlas of one ImGui context and go with it, so each window loads its own
// set.
struct Fonts {
  ImFont* body = nullptr;
  ImFont* bold18 = nullptr;
  ImFont* bold20 = nullptr;
  ImFont* bold22 = nullptr;
};

// The decoded window icon, kept for the program's life.
struct Icon {
  std::vector<unsigned char> rgba;
  // Its pixel pointer leads into rgba. Moving an Icon keeps that buffer, but the image of a copy
  // would still point into the source's buffer.
  GLFWimage image{};
  bool ok = false;
};

Icon DecodeIcon() {
  Icon icon;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // On failure the icon is returned with ok false, and Create then leaves the window without one.
  if (!png_image_begin_read_from_memory(&img, kIconPng, kIconPngSize)) return icon;
  // The format has to be set before the size is computed: RGBA takes 4 bytes a pixel, so a 32 by
  // 32 image needs 4096 bytes.
  img.format = PNG_FORMAT_RGBA;
  icon.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return icon;
  }
  icon.image = {static_cast<int>(img.width), static_cast<int>(img.height), icon.rgba.data()};
  icon.ok = true;
  return icon;
}

// What a frame drew, for the test program's dump.
class ItemLog {
 public:
  // A color of 0 and an "on" below 0 mean that the item has none, and the key is left out of the
  // record.
  void Add(const char* kind, const std::string& text, ImVec2 min, ImVec2 max, bool enabled,
           ImU32 color = 0, int on = -1) {
    nlohmann::json j = {{"kind", kind}, {"text", text},
                        {"x", std::lround(min.x)}, {"y", std::lround(min.y)},
                        {"w", std::lround(max.x - min.x)}, {"h", std::lround(max.y - min.y)},
                        {"enabled", enabled}};
    if (color) {
      // ImGui packs red into the lowest byte, so the header bar is logged as [0, 51, 102]; alpha
      // is dropped.
      j["color"] = {color & 0xff, (color >> 8) & 0xff, (color >> 16) & 0xff};
    }
    if (on >= 0) j["on"] = on == 1;
    items_.push_back(std::move(j));
  }
  void Clear() { items_ = nlohmann::json::array(); }
  const nlohmann::json& items() const { return items_; }

 private:
  // Starts as an array, since a default json value is null and an empty frame would be dumped as
  // "null".
  nlohmann::json items_ = nlohmann::json::array();
};

// Holds plain handles and frees nothing by itself, so it may be copied into natives_; Destroy
// releases what it refers to.
struct Native {
  GLFWwindow* window = nullptr;
  ImGuiContext* imgui = nullptr;
  Fonts fonts;
  bool shown = false;
  std::string lastDump;
};

class App {
 public:
  explicit App(const AppOptions& options) : options_(options), flow_(options.flow) {}
  int Run();

 private:
  bool Init();
  void Sync();
  Native Create(const Window& w);
  void Destroy(Native& n);
  void Draw(Window& w, Native& n);
  void DrawBody(Window& w, Native& n);
  void DrawHeader(Native& n);
  void DrawDialog(Window& w, Native& n);
  void DrawMain(Window& w, Native& n);
  void DrawProgress(Window& w, Native& n);
  bool Checkbox(Window& w, Toggle& t, Control c);
  bool ButtonItem(const Button& b, bool high, bool low);
  void Label(const std::string& text, ImFont* font, bool wrap);
  void BinIcon(ImVec2 at, float size, ImU32 color);
  void Spinner(float radius);
  void Dump(const Window& w, Native& n);
  void CountFrame();
  bool Animating() const;

  static App* From(GLFWwindow* w) { return static_cast<App*>(glfwGetWindowUserPointer(w)); }
  Native* NativeOf(GLFWwindow* w, int* id);
  void Input(GLFWwindow* w) {
    (void)w;
    // ImGui can take more than one frame to show the result of an input, such as a button's
    // pressed look, so several frames are requested.
    pendingFrames_ = 3;
  }

  AppOptions options_;
  Flow flow_;
  Icon icon_;
  std::map<int, Native> natives_;
  int pendingFrames_ = 3;
  // The largest value stands for "nothing drawn yet".
  std::uint64_t drawnVersion_ = ~0ull;
  Clock::time_point lastFrame_{};
  std::uint64_t frames_ = 0;
  ItemLog log_;
  FILE* dump_ = nullptr;
  int frameFd_ = -1;
  std::vector<std::pair<int, Control>> clicks_;  // handled after the frame
};

// Finds the window by its GLFW handle. A window enters natives_ only after Create has returned, so
// the callbacks have to allow for a null result.
Native* App::NativeOf(GLFWwindow* w, int* id) {
  for (auto& [wid, n] : natives_) {
    if (n.window == w) {
      if (id) *id = wid;
      return &n;
    }
  }
  return nullptr;
}

bool App::Init() {
  // Set before glfwInit, so errors from the initialization itself are printed too.
  glfwSetErrorCallback([](int code, const char* text) {
    std::fprintf(stderr, "vantle-agent-uninstall: GLFW error %d: %s\n", code, text);
  });
  if (!glfwInit()) return false;
  icon_ = DecodeIcon();
  // The "e" closes the file in programs this process starts. If the open fails, dump_ stays null
  // and Dump does nothing.
  if (!options_.dumpFile.empty()) dump_ = std::fopen(options_.dumpFile.c_str(), "we");
  if (!options_.frameCountFile.empty()) {
    frameFd_ = ::open(options_.frameCountFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  // The wake may come from another thread. Posting an empty event is one of the GLFW calls allowed
  // there, and it ends the wait in Run.
  flow_.SetWake([] { glfwPostEmptyEvent(); });
  return true;
}

// Returns a Native with a null window if GLFW cannot create one; Sync then skips it and tries
// again on its next pass.
Native App::Create(const Window& w) {
  Native n;
  glfwDefaultWindowHints();
  // Created hidden, so the window is already in place when Sync shows it.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // The application's identity, as the desktop sees it (WM_CLASS).
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "com.dunmere.vantle-agent-uninstall");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vantle-agent-uninstall");
  n.window = glfwCreateWindow(w.width, w.height, w.title.c_str(), nullptr, nullptr);
  if (!n.window) return n;
  // The callbacks get back to the App through this pointer, so the App must stay at its address
  // while a window lives.
  glfwSetWindowUserPointer(n.window, this);
  if (icon_.ok) glfwSetWindowIcon(n.window, 1, &icon_.image);
  if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) {
      // Centers the window: on a screen 1920 wide, a window 480 wide starts at (1920 - 480) / 2 =
      // 720.
      glfwSetWindowPos(n.window, (mode->width - w.width) / 2, (mode->height - w.height) / 2);
    }
  }
  glfwMakeContextCurrent(n.window);
  // Swapping does not wait for the display, which would delay the loop once for each window; the
  // minimum frame gap in Run limits the rate instead.
  glfwSwapInterval(0);

  IMGUI_CHECKVERSION();
  n.imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(n.imgui);
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from writing its settings file into the working directory.
  io.IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 5;
  style.WindowPadding = ImVec2(kPad, kPad);
  style.ItemSpacing = ImVec2(8, 9);
  auto load = [&](const char* file, float size) -> ImFont* {
    // Checked first because ImGui treats a font file it cannot open as a programming error and may
    // assert.
    if (::access(file, R_OK) != 0) return nullptr;
    return io.Fonts->AddFontFromFileTTF(file, size);
  };
  n.fonts.body = load(kRegularFont, 16);
  if (!n.fonts.body) n.fonts.body = io.Fonts->AddFontDefault();
  n.fonts.bold18 = load(kBoldFont, 18);
  n.fonts.bold20 = load(kBoldFont, 20);
  n.fonts.bold22 = load(kBoldFont, 22);
  // A missing bold font falls back to the body font, so the drawing code never has to test for
  // null.
  for (ImFont** f : {&n.fonts.bold18, &n.fonts.bold20, &n.fonts.bold22}) {
    if (!*f) *f = n.fonts.body;
  }
  // With false the backend installs no callbacks of its own. They would act on whichever ImGui
  // context is current, which with several windows may be another window's.
  ImGui_ImplGlfw_InitForOpenGL(n.window, false);
  ImGui_ImplOpenGL3_Init("#version 150");

  // Input goes to the context of the window it came for.
  glfwSetMouseButtonCallback(n.window, [](GLFWwindow* win, int b, int a, int m) {
    App* app = From(win);
    if (Native* nat = app->NativeOf(win, nullptr)) {
      ImGui::SetCurrentContext(nat->imgui);
      ImGui_ImplGlfw_MouseButtonCallback(win, b, a, m);
    }
    app->Input(win);
  });
  glfwSetCursorEnterCallback(n.window, [](GLFWwindow* win, int entered) {
    App* app = From(win);
    if (Native* nat = app->NativeOf(win, nullptr)) {
      ImGui::SetCurrentContext(nat->imgui);
      ImGui_ImplGlfw_CursorEnterCallback(win, entered);
    }
    app->Input(win);
  });
  // Only asks for new frames; Draw reads the position itself.
  glfwSetCursorPosCallback(n.window, [](GLFWwindow* win, double, double) { From(win)->Input(win); });
  glfwSetKeyCallback(n.window, [](GLFWwindow* win, int k, int s, int a, int m) {
    App* app = From(win);
    if (Native* nat = app->NativeOf(win, nullptr)) {
      ImGui::SetCurrentContext(nat->imgui);
      ImGui_ImplGlfw_KeyCallback(win, k, s, a, m);
    }
    app->Input(win);
  });
  glfwSetWindowFocusCallback(n.window, [](GLFWwindow* win, int f) {
    App* app = From(win);
    if (Native* nat = app->NativeOf(win, nullptr)) {
      ImGui::SetCurrentContext(nat->imgui);
      ImGui_ImplGlfw_WindowFocusCallback(win, f);
    }
    app->Input(win);
  });
  glfwSetWindowRefreshCallback(n.window, [](GLFWwindow* win) { From(win)->Input(win); });
  glfwSetWindowCloseCallback(n.window, [](GLFWwindow* win) {
    App* app = From(win);
    // Clears GLFW's close flag, as the window goes only when the Flow drops it from its list.
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    int id = 0;
    // No control belongs to a close request, so -1 stands for it, and Run turns it into
    // CloseRequest.
    if (app->NativeOf(win, &id)) app->clicks_.emplace_back(id, static_cast<Control>(-1));
    app->Input(win);
  });
  return n;
}

// The backends free their objects in the current GL and ImGui contexts, so both are switched to
// this window first. The order is fixed: backends, then the ImGui context, then the window with
// its GL context.
void App::Destroy(Native& n) {
  if (!n.window) return;
  glfwMakeContextCurrent(n.window);
  ImGui::SetCurrentContext(n.imgui);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(n.imgui);
  glfwDestroyWindow(n.window);
  // The cleared handle makes a second call return at once.
  n = Native{};
}

// Brings the native windows in line with the Flow: first those whose id is gone are destroyed,
// then new ones are created and visibility is adjusted. GLFW is told to show or hide only when the
// state differs from "shown".
void App::Sync() {
  for (auto it = natives_.begin(); it != natives_.end();) {
    if (!flow_.Find(it->first)) {
      Destroy(it->second);
      it = natives_.erase(it);
      pendingFrames_ = 3;
    } else {
      ++it;
    }
  }
  for (const auto& w : flow_.Windows()) {
    auto it = natives_.find(w->id);
    if (it == natives_.end()) {
      Native n = Create(*w);
      if (!n.window) continue;
      it = natives_.emplace(w->id, n).first;
      pendingFrames_ = 3;
    }
    Native& n = it->second;
    if (w->visible && !n.shown) {
      glfwShowWindow(n.window);
      n.shown = true;
      n.lastDump.clear();  // a window shown again is dumped again
    } else if (!w->visible && n.shown) {
      glfwHideWindow(n.window);
      n.shown = false;
    }
  }
}

bool App::Animating() const {
  for (const auto& w : flow_.Windows()) {
    if (w->kind == Kind::Progress && w->spinner) return true;
  }
  return false;
}

void App::Label(const std::string& text, ImFont* font, bool wrap) {
  ImGui::PushFont(font);
  if (wrap) {
    // The text goes through "%s", so a percent sign in it is printed and not read as a format.
    ImGui::TextWrapped("%s", text.c_str());
  } else {
    ImGui::TextUnformatted(text.c_str());
  }
  ImGui::PopFont();
  // The rectangle is that of the last item, so it has to be read before another item is drawn.
  log_.Add("label", text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
}

bool App::Checkbox(Window& w, Toggle& t, Control c) {
  // ImGui flips only this copy. The real state changes when the Flow handles the click after the
  // frame, so the log entry below still shows the old state.
  bool v = t.on;
  ImGui::BeginDisabled(!t.enabled);
  const bool changed = ImGui::Checkbox(t.label.c_str(), &v);
  ImGui::EndDisabled();
  log_.Add("check", t.label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), t.enabled, 0,
           t.on ? 1 : 0);
  if (changed) clicks_.emplace_back(w.id, c);
  return changed;
}

// "high" gives the filled primary look and "low" a transparent one; with neither, the style's
// default stays. The number of colors popped must match the number pushed.
bool App::ButtonItem(const Button& b, bool high, bool low) {
  int colors = 0;
  if (high) {
    ImGui::PushStyleColor(ImGuiCol_Button, kPrimary);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.25f, 0.53f, 0.95f, 1));
    colors = 2;
  } else if (low) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    colors = 1;
  }
  ImGui::BeginDisabled(!b.enabled);
  // At least 90 wide: a label of 50 gives 90, one of 100 gives 128. The row layouts count on the
  // 90 and on the height of 32.
  const bool pressed = ImGui::Button(b.label.c_str(), ImVec2(std::max(90.0f, ImGui::CalcTextSize(b.label.c_str()).x + 28), 32));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(colors);
  // The label's leading blanks only make room for an icon.
  const std::size_t start = b.label.find_first_not_of(' ');
  // "     Uninstall" is logged as "Uninstall". A label of blanks alone has no first character to
  // find and is logged whole.
  log_.Add("button", b.label.substr(start == std::string::npos ? 0 : start), ImGui::GetItemRectMin(),
           ImGui::GetItemRectMax(), b.enabled);
  return pressed && b.enabled;
}

// All points are fractions of the size: at 20 the lid runs from x + 3 to x + 17. The shapes go
// straight to the draw list and take no room in the layout, so callers place the next item
// themselves.
void App::BinIcon(ImVec2 at, float s, ImU32 color) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float t = std::max(1.5f, s / 12);
  dl->AddLine(ImVec2(at.x + s * 0.15f, at.y + s * 0.22f), ImVec2(at.x + s * 0.85f, at.y + s * 0.22f), color, t);
  dl->AddRect(ImVec2(at.x + s * 0.38f, at.y + s * 0.08f), ImVec2(at.x + s * 0.62f, at.y + s * 0.22f), color, 1, 0, t);
  dl->AddQuad(ImVec2(at.x + s * 0.24f, at.y + s * 0.3f), ImVec2(at.x + s * 0.76f, at.y + s * 0.3f),
              ImVec2(at.x + s * 0.7f, at.y + s * 0.95f), ImVec2(at.x + s * 0.3f, at.y + s * 0.95f), color, t);
  for (float x : {0.42f, 0.58f}) {
    dl->AddLine(ImVec2(at.x + s * x, at.y + s * 0.42f), ImVec2(at.x + s * x, at.y + s * 0.82f), color, t);
  }
}

void App::Spinner(float r) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the room, because the arc below is no item and would not move the cursor.
  ImGui::Dummy(ImVec2(r * 2, r * 2));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // At 5 radians a second a turn takes about 1.26 s, and the arc spans 4.2 radians, about 240
  // degrees. The remainder is taken in double, so a long run loses no precision in the float.
  const float a = static_cast<float>(std::fmod(glfwGetTime() * 5.0, 2 * M_PI));
  dl->PathArcTo(ImVec2(p.x + r, p.y + r), r - 2, a, a + 4.2f, 24);
  dl->PathStroke(ImGui::GetColorU32(kPrimary), 0, 3);
  // The angle is not logged, so a turning spinner alone adds no line to the dump.
  log_.Add("spinner", "", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
}

void App::DrawHeader(Native& n) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(p.x + width, p.y + 40);
  dl->AddRectFilled(p, max, kBarColor, 4);
  log_.Add("rect", "header", p, max, true, kBarColor);
  ImGui::SetCursorScreenPos(ImVec2(p.x + 12, p.y + 10));
  Label("Uninstall VantleAgent", n.fonts.bold18, false);
  // The bar is drawn without being an item, so the cursor is put below it by hand, with a gap of
  // 10.
  ImGui::SetCursorScreenPos(ImVec2(p.x, max.y + 10));
}

// A card: its content drawn first, then its background behind it.
ImVec2 BeginCard() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The height is known only after the content is drawn, so the content goes to channel 1 and
  // EndCard fills channel 0, which the merge puts underneath. Channels cannot be split twice, so
  // cards must not be nested.
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + 12, min.y + 10));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 12);
  return min;
}

void EndCard(ImVec2 min) {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // EndGroup has made the whole content the last item, so its rectangle gives the lower edge; 10
  // is the padding.
  const float bottom = ImGui::GetItemRectMax().y + 10;
  dl->ChannelsSetCurrent(0);
  // The content region is relative to the window while the draw list uses screen coordinates, so
  // the window's position is added.
  dl->AddRectFilled(min, ImVec2(ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x, bottom),
                    IM_COL32(52, 52, 58, 255), 6);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(min.x, bottom + 10));
}

// Puts the next items at the right end of the row.
void RightAlign(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // With 400 free and a width of 188 the cursor moves 212 to the right. If the room is too small
  // it stays where it is.
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

void App::DrawDialog(Window& w, Native& n) {
  Label(w.titleText, w.titleSize == 22 ? n.fonts.bold22 : n.fonts.bold20, false);
  if (w.kind == Kind::Message) ImGui::Separator();
  Label(w.message, n.fonts.body, true);
  // Buttons at the bottom right.
  ImGui::SetCursorPosY(static_cast<float>(w.height) - kPad - 32);
  if (w.kind == Kind::Message) {
    RightAlign(90);
    if (ButtonItem(w.close, false, true)) clicks_.emplace_back(w.id, Control::Close);
    return;
  }
  // Two buttons of the minimum width and the item spacing of 8 between them.
  RightAlign(90 * 2 + 8);
  // Once the window is answered both buttons are disabled and report no press.
  if (ButtonItem({"No", !w.answered}, false, true)) clicks_.emplace_back(w.id, Control::No);
  ImGui::SameLine();
  if (ButtonItem({"Yes", !w.answered}, true, false)) clicks_.emplace_back(w.id, Control::Yes);
}

void App::DrawMain(Window& w, Native& n) {
  DrawHeader(n);
  Label("Remove the VantleAgent application bundle and stop the launch daemon.", n.fonts.body, true);
  // The warning card.
  const ImVec2 cardMin = BeginCard();
  Label("Destructive Action", n.fonts.bold20, false);
  Label(Flow::CardSubtitle(), n.fonts.body, true);
  const ImVec2 iconAt = ImGui::GetCursorScreenPos();
  BinIcon(iconAt, 20, IM_COL32(230, 90, 80, 255));
  // Beside the icon: 20 for its width and 8 as a gap.
  ImGui::SetCursorScreenPos(ImVec2(iconAt.x + 28, iconAt.y + 1));
  Label("Run this only if you want to fully uninstall VantleAgent from this computer.", n.fonts.body, false);
  EndCard(cardMin);
  ImGui::Separator();
  Checkbox(w, w.confirm, Control::ConfirmCheck);
  Checkbox(w, w.cleanup, Control::CleanupCheck);
  ImGui::Separator();
  // Reserves 90 for Quit, 8 for the spacing and 130 for the wider button with the icon.
  RightAlign(90 + 8 + 130);
  if (ButtonItem(w.quit, false, false)) clicks_.emplace_back(w.id, Control::Quit);
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The five blanks leave room for the bin, which is drawn after the button so that it lies on
  // top. Its offset of 6 centers 20 in the button's height of 32.
  if (ButtonItem({"     " + w.uninstall.label, w.uninstall.enabled}, true, false)) {
    clicks_.emplace_back(w.id, Control::Uninstall);
  }
  BinIcon(ImVec2(at.x + 12, at.y + 6), 20, w.uninstall.enabled ? IM_COL32_WHITE : IM_COL32(150, 150, 150, 255));
}

void App::DrawProgress(Window& w, Native& n) {
  DrawHeader(n);
  const ImVec2 cardMin = BeginCard();
  Label(w.titleText, n.fonts.bold20, false);
  Label(w.message, n.fonts.body, false);
  Label(w.status, n.fonts.bold18, false);
  if (w.spinner) {
    ImGui::SameLine();
    Spinner(10);
  }
  Label(w.result, n.fonts.body, true);
  EndCard(cardMin);
  // Pins the last row to the window's bottom, whatever the height of the card: padding and button
  // height are taken off.
  ImGui::SetCursorPosY(static_cast<float>(w.height) - kPad - 32);
  Checkbox(w, w.review, Control::ReviewCheck);
  ImGui::SameLine();
  RightAlign(90);
  if (ButtonItem(w.close, false, false)) clicks_.emplace_back(w.id, Control::Close);
}

void App::DrawBody(Window& w, Native& n) {
  switch (w.kind) {
    case Kind::Main:
      DrawMain(w, n);
      break;
    case Kind::Progress:
      DrawProgress(w, n);
      break;
    default:
      DrawDialog(w, n);
      break;
  }
}

void App::Draw(Window& w, Native& n) {
  // GL and ImGui both act on a current context, so each window's pair has to be selected before
  // any other call.
  glfwMakeContextCurrent(n.window);
  ImGui::SetCurrentContext(n.imgui);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // Without a window manager no window has the focus; the pointer is read directly.
  double mx = 0, my = 0;
  glfwGetCursorPos(n.window, &mx, &my);
  // Outside the window the position from the backend is left alone. The override has to come
  // before NewFrame, which works out hovering from it.
  if (mx >= 0 && my >= 0 && mx < w.width && my < w.height) {
    ImGui::GetIO().MousePos = ImVec2(static_cast<float>(mx), static_cast<float>(my));
  }
  ImGui::NewFrame();
  // Cleared for each window, so a dump line holds the items of this window alone.
  log_.Clear();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushFont(n.fonts.body);
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  DrawBody(w, n);
  ImGui::End();
  ImGui::PopFont();
  ImGui::Render();
  int fw = 0, fh = 0;
  // The viewport is in pixels, which on a scaled display differ from the window's own units.
  glfwGetFramebufferSize(n.window, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0.14f, 0.14f, 0.15f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(n.window);
  Dump(w, n);
}

void App::Dump(const Window& w, Native& n) {
  if (!dump_) return;
  std::string items = log_.items().dump();
  // Only a changed picture is written. The frame number is left out of the comparison, as it would
  // make every frame look new.
  if (items == n.lastDump) return;
  n.lastDump = items;
  nlohmann::json line = {{"window", w.title}, {"kind", static_cast<int>(w.kind)},
                         {"id", w.id}, {"frame", frames_}, {"items", log_.items()}};
  std::fprintf(dump_, "%s\n", line.dump().c_str());
  // Flushed so that a reader following the file sees the line at once.
  std::fflush(dump_);
}

// Counts passes that drew, not windows. It runs after the drawing, so dump lines of the first pass
// carry frame 0.
void App::CountFrame() {
  ++frames_;
  if (frameFd_ < 0) return;
  const std::string text = fmt::format("{}\n", frames_);
  (void)::ftruncate(frameFd_, 0);
  (void)::pwrite(frameFd_, text.data(), text.size(), 0);
}

// Returns 1 if GLFW cannot start and 0 once the Flow has ended, whatever the outcome of the
// removal.
int App::Run() {
  if (!Init()) {
    std::fprintf(stderr, "vantle-agent-uninstall: cannot open a window\n");
    return 1;
  }
  flow_.Start();
  while (!flow_.Ended()) {
    const bool animating = Animating();
    const bool want = pendingFrames_ > 0 || animating || flow_.Version() != drawnVersion_;
    const auto sinceLast = Clock::now() - lastFrame_;
    if (!want) {
      // With nothing to draw the thread sleeps until an event or a wake from the Flow arrives.
      glfwWaitEvents();
    } else if (sinceLast < kMinFrameGap) {
      // Waits out the rest of the gap: 10 ms after a frame that is at most 15 ms, and less if an
      // event comes.
      glfwWaitEventsTimeout(std::chrono::duration<double>(kMinFrameGap - sinceLast).count());
    } else {
      glfwPollEvents();
    }
    // Jobs go before Sync, so windows they open or close are matched in the same pass.
    flow_.RunJobs();
    Sync();
    // Asked again, since the events and jobs just handled may have changed the answer from before
    // the wait.
    const bool due = pendingFrames_ > 0 || flow_.Version() != drawnVersion_ ||
                     (animating && Clock::now() - lastFrame_ >= std::chrono::duration<double>(kSpinnerPeriod));
    if (!due || Clock::now() - lastFrame_ < kMinFrameGap) continue;
    // Noted before drawing, so a version change during the drawing leads to another frame.
    drawnVersion_ = flow_.Version();
    for (auto& [id, n] : natives_) {
      Window* w = flow_.Find(id);
      if (w && w->visible) Draw(*w, n);
    }
    lastFrame_ = Clock::now();
    CountFrame();
    if (pendingFrames_ > 0) --pendingFrames_;
    // Handlers run after the frame, so no window goes while it is drawn.
    auto clicks = std::move(clicks_);
    // A moved-from vector has no promised content, so it is emptied before handlers or events add
    // to it.
    clicks_.clear();
    for (auto [id, control] : clicks) {
      if (static_cast<int>(control) == -1) {
        flow_.CloseRequest(id);
      } else {
        flow_.Handle(id, control);
      }
    }
    if (!clicks.empty()) pendingFrames_ = 3;
  }
  // The run may still post from its thread; its wake must not reach a GLFW that is gone.
  flow_.SetWake({});
  // The windows need their contexts to be released, so they go before glfwTerminate.
  for (auto& [id, n] : natives_) Destroy(n);
  natives_.clear();
  if (dump_) std::fclose(dump_);
  if (frameFd_ >= 0) ::close(frameFd_);
  glfwTerminate();
  return 0;
}

}  // namespace

int RunApp(const AppOptions& options) {
  // Lives on the stack until Run returns, which keeps the pointer stored in each window valid.
  App app(options);
  return app.Run();
}

}  // namespace vantle::uninstall::ui
