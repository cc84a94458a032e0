/*
 * Runs a second window beside the main one on the same UI thread. Open creates it, hands it to the
 * loop and raises it; GLFW callbacks then record the pointer, queue taps and request frames, which
 * Frame consumes. Closing has two steps: Close hides the window and marks it, and Release later
 * destroys its resources. The current GL context, the current ImGui context and the shared atlas's
 * texture id belong to the main window, so each function that switches them puts them back before
 * returning.
 */
#include "cmd/vantle-agent-gui/side_window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "cmd/vantle-agent-gui/theme.h"

namespace vantle::gui {

namespace {

constexpr float kSideGround = 36.0f / 255.0f;

SideWindow* SideOf(GLFWwindow* w) { return static_cast<SideWindow*>(glfwGetWindowUserPointer(w)); }

// The main window's font texture: the atlas is shared, and each renderer that goes
// away clears the atlas's texture, so the main one's is put back after it.
struct MainFontTexture {
  ImFontAtlas* atlas;
  ImTextureID id;
  // The id is captured on construction, so build this before the side renderer can touch the
  // atlas.
  explicit MainFontTexture(ImFontAtlas* a) : atlas(a), id(a->TexID) {}
  void Restore() const { atlas->SetTexID(id); }
};

}  // namespace

SideWindow::SideWindow(UiLoop& ui, std::string title, int width, int height, DrawFn draw, std::function<void()> closed)
    : ui_(ui), title_(std::move(title)), width_(width), height_(height), draw_(std::move(draw)),
      closed_fn_(std::move(closed)) {}

SideWindow::~SideWindow() {
  // Released by the loop on the UI thread; nothing of GL or ImGui is left here.
}

std::shared_ptr<SideWindow> SideWindow::Open(UiLoop& ui, const std::string& title, int width, int height, DrawFn draw,
                                             std::function<void()> closed) {
  std::shared_ptr<SideWindow> w(new SideWindow(ui, title, width, height, std::move(draw), std::move(closed)));
  if (!w->Create()) {
    // The caller still gets a non-null handle, but it never joins the loop, and Raise and Close do
    // nothing on it.
    w->closed_ = true;
    return w;
  }
  ui.AddWindow(w);
  w->Raise();
  return w;
}

bool SideWindow::Create() {
  GLFWwindow* main = ui_.handle();
  ImGuiContext* mainContext = ImGui::GetCurrentContext();
  // Kept hidden until Raise, so the window is already sized and centred when it first appears.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  window_ = glfwCreateWindow(width_, height_, title_.c_str(), nullptr, main);
  // GLFW hints persist into later window creations, so this one is set back.
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  if (!window_) return false;
  // Every callback below reaches the object through this pointer, so it has to be set before
  // events arrive.
  glfwSetWindowUserPointer(window_, this);
  glfwSetWindowSizeLimits(window_, width_, height_, width_, height_);
  if (GLFWmonitor* mon = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(mon)) {
      glfwSetWindowPos(window_, (mode->width - width_) / 2, (mode->height - height_) / 2);
    }
  }
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
    SideOf(w)->pointer_ = Vec2{static_cast<float>(x), static_cast<float>(y)};
    SideOf(w)->Invalidate();
  });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int) {
    SideWindow* s = SideOf(w);
    s->Invalidate();
    if (button != 0) return;
    if (action == GLFW_PRESS) s->pressedAt_ = s->pointer_;
    // A tap carries both its press and release points, so a press on one control that ends on
    // another can be told apart.
    if (action == GLFW_RELEASE) s->taps_.push_back(PointerTap{false, s->pressedAt_, s->pointer_});
  });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { SideOf(w)->Invalidate(); });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { SideOf(w)->Invalidate(); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { SideOf(w)->Invalidate(); });
  // The window's own close control closes it.
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
    // GLFW raises this flag before the callback; it is cleared because closing is tracked by
    // closed_ instead.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    SideOf(w)->Close();
  });

  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const MainFontTexture fontTexture(atlas);
  // A context given an atlas does not own it, so destroying this one later leaves the main
  // window's fonts in place.
  context_ = ImGui::CreateContext(atlas);
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  ApplyTheme(AppTheme(), ImGui::GetStyle());
  glfwMakeContextCurrent(window_);
  // The interval applies to the current GL context, hence after the switch; 0 keeps a swap here
  // from holding up the shared UI loop until vertical sync.
  glfwSwapInterval(0);
  // Input comes from this window's own callbacks above.
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  ImGui_ImplOpenGL3_Init("#version 150");
  ImGui::SetCurrentContext(mainContext);
  glfwMakeContextCurrent(main);
  fontTexture.Restore();
  return true;
}

void SideWindow::Raise() {
  if (!Open()) return;
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  Invalidate();
  lastDump_.clear();  // a window brought forward is dumped again
}

void SideWindow::Close() {
  if (closed_) return;
  // Set before the callback runs, so a Close made from inside it returns at once. The window is
  // only hidden, because this can run within a GLFW callback or in the middle of Frame, where
  // destroying it would break the code still using it.
  closed_ = true;
  if (window_) glfwHideWindow(window_);
  if (closed_fn_) {
    auto fn = std::move(closed_fn_);
    fn();
  }
}

void SideWindow::Release() {
  if (!window_) return;
  GLFWwindow* main = ui_.handle();
  ImGuiContext* mainContext = ImGui::GetCurrentContext();
  const MainFontTexture fontTexture(ImGui::GetIO().Fonts);
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  // Both backends shut down while this window's contexts are current, since they free objects that
  // live there; the ImGui context and the window go afterwards.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
  context_ = nullptr;
  ImGui::SetCurrentContext(mainContext);
  glfwMakeContextCurrent(main);
  fontTexture.Restore();
  glfwDestroyWindow(window_);
  window_ = nullptr;
}

void SideWindow::Item(const char* kind, const std::string& text, float x, float y, float w, float h, unsigned color,
                      bool enabled) {
  UiLoop::AppendItem(items_, kind, text, x, y, w, h, color, enabled);
}

void SideWindow::Frame() {
  if (!Open()) return;
  auto keep = shared_from_this();  // a tap may close it mid-frame
  // Counted down before drawing, so an Invalidate during the draw restores the full count of 3
  // frames instead of losing one.
  --pending_;
  GLFWwindow* main = ui_.handle();
  ImGuiContext* mainContext = ImGui::GetCurrentContext();
  const MainFontTexture fontTexture(ImGui::GetIO().Fonts);
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // The backend has no callbacks installed, so the position is supplied by hand. Until the pointer
  // first moves it is far off-screen and hovers nothing.
  ImGui::GetIO().MousePos = ImVec2(pointer_.x, pointer_.y);
  ImGui::NewFrame();
  items_.clear();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  if (ui_.fonts().regular) ImGui::PushFont(ui_.fonts().regular);
  ImGui::Begin("##side", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  InputFrame in = InputFrame::FromImGui();
  // Taking the whole queue gives each tap to exactly one frame.
  in.taps = std::exchange(taps_, {});
  // If this closes the window, the rest of the frame still works, as window_ and the contexts last
  // until Release.
  draw_(*this, in);
  ImGui::End();
  if (ui_.fonts().regular) ImGui::PopFont();
  ImGui::Render();
  int fw = 0, fh = 0;
  // The viewport needs pixels, which can differ from the window's size on a scaled display.
  glfwGetFramebufferSize(window_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(kSideGround, kSideGround, kSideGround, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ++frames_;
  ImGui::SetCurrentContext(mainContext);
  glfwMakeContextCurrent(main);
  fontTexture.Restore();
  // Settling frames that draw the same items are not dumped again.
  if (items_ != lastDump_) {
    lastDump_ = items_;
    ui_.DumpItems(title_, frames_, items_);
  }
}

}  // namespace vantle::gui
