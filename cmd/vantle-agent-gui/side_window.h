// A window of its own beside the main one, for the prompts that must show while the
// main window is hidden: a GLFW window of fixed size, centred on the screen, whose
// OpenGL context shares the main window's objects, with an ImGui context of its own on
// the main window's font atlas. The main window's UI loop draws it after its own frame,
// only when something changed. Taps come from its own pointer events in order.
//
// Thread safety: UI thread only. A closed window is released by the loop; the object
// may outlive that as an inert handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vantle-agent-gui/ui_loop.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"

struct GLFWwindow;
struct ImGuiContext;

namespace vantle::gui {

class SideWindow final : public LoopWindow, public std::enable_shared_from_this<SideWindow> {
 public:
  // Draws the content into the full-size ImGui window, with this frame's input.
  using DrawFn = std::function<void(SideWindow& self, InputFrame& in)>;

  // Made, centred and shown with the focus; `closed` runs once however it closes.
  static std::shared_ptr<SideWindow> Open(UiLoop& ui, const std::string& title, int width, int height, DrawFn draw,
                                          std::function<void()> closed);
  ~SideWindow() override;

  void Raise();
  void Close();
  // A frame soon (content changed).
  void Invalidate() { pending_ = kSettle; }
  bool Open() const { return window_ != nullptr && !closed_; }
  const std::string& title() const { return title_; }
  UiLoop& ui() { return ui_; }

  // This frame's drawn item, for the dump.
  void Item(const char* kind, const std::string& text, float x, float y, float w, float h, unsigned color,
            bool enabled);

  bool Pending() const override { return Open() && pending_ > 0; }
  void Frame() override;
  bool Gone() const override { return closed_; }
  void Release() override;

 private:
  static constexpr int kSettle = 3;
  SideWindow(UiLoop& ui, std::string title, int width, int height, DrawFn draw, std::function<void()> closed);
  bool Create();

  UiLoop& ui_;
  std::string title_;
  int width_, height_;
  DrawFn draw_;
  std::function<void()> closed_fn_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool closed_ = false;
  int pending_ = kSettle;
  Vec2 pointer_{-1e9f, -1e9f};
  Vec2 pressedAt_{-1e9f, -1e9f};
  std::vector<PointerTap> taps_;
  std::uint64_t frames_ = 0;
  std::string items_, lastDump_;
};

}  // namespace vantle::gui
