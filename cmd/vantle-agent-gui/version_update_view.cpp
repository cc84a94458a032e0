// The update's windows: the "Update Available" prompt and the "Version Update" progress
// window, each a window of its own so that it shows while the main window is hidden.
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/config_app.h"
#include "cmd/vantle-agent-gui/main_window.h"
#include "cmd/vantle-agent-gui/side_window.h"
#include "cmd/vantle-agent-gui/theme.h"
#include "cmd/vantle-agent-gui/tray_menu.h"
#include "cmd/vantle-agent-gui/ui_loop.h"
#include "cmd/vantle-agent-gui/version_update.h"

namespace vantle::gui {

namespace {

constexpr int kPromptW = 360, kPromptH = 200;
constexpr int kProgressW = 420, kProgressH = 160;
constexpr float kButtonH = 28, kBarH = 16;
constexpr ImU32 kSeparator = IM_COL32(70, 70, 70, 255);

ImU32 Col(ColorRole role) {
  const Rgba c = AppTheme().Color(role, Variant::Dark);
  return IM_COL32(c.r, c.g, c.b, c.a);
}
float Pad() { return AppTheme().Size(SizeRole::Padding); }
ImFont* Bold(SideWindow& w) { return w.ui().fonts().bold ? w.ui().fonts().bold : ImGui::GetFont(); }

// A centred line; returns its height.
float CentredText(SideWindow& w, ImFont* font, const std::string& text, float y, const char* kind = "label") {
  const float width = ImGui::GetIO().DisplaySize.x;
  const ImVec2 ts = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.c_str());
  const ImVec2 at((width - ts.x) / 2, y);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, at, IM_COL32_WHITE, text.c_str());
  w.Item(kind, text, at.x, at.y, ts.x, ts.y, IM_COL32_WHITE, true);
  return ts.y;
}

void Separator(float y) {
  const float width = ImGui::GetIO().DisplaySize.x;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(Pad() * 2, y), ImVec2(width - Pad() * 2, y), kSeparator, 1);
}

// A button of the prompt; true when tapped.
bool PromptButton(SideWindow& w, InputFrame& in, const std::string& label, Rect r, ImU32 fill) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), fill, 4);
  const ImVec2 ts = ImGui::CalcTextSize(label.c_str());
  dl->AddText(ImVec2(r.x + (r.w - ts.x) / 2, r.y + (r.h - ts.y) / 2), IM_COL32_WHITE, label.c_str());
  w.Item("button", label, r.x, r.y, r.w, r.h, fill, true);
  return in.Tapped(r);
}

// The window as the update holds it: the prompt, or the progress window with its bar
// and label.
struct UpdateSideWindow final : UpdateWindow, UpdateProgressBar, UpdateProgressLabel {
  std::shared_ptr<SideWindow> side;
  double value = 0;
  std::string text;
  void Raise() override { side->Raise(); }
  void Close() override { side->Close(); }
  void SetValue(double v) override {
    value = v;
    side->Invalidate();
  }
  void SetText(const std::string& t) override {
    text = t;
    side->Invalidate();
  }
};

void DrawPrompt(SideWindow& w, InputFrame& in, const std::string& message, const std::function<void()>& update) {
  const float width = ImGui::GetIO().DisplaySize.x, pad = Pad();
  float y = pad * 2;
  y += CentredText(w, Bold(w), "Update Available", y) + pad;
  Separator(y);
  y += pad * 2;
  // The message line by line, each centred; one item for the whole.
  const float top = y;
  std::size_t at = 0;
  while (at <= message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(at, end - at);
    const ImVec2 ts = ImGui::CalcTextSize(line.empty() ? " " : line.c_str());
    ImGui::GetWindowDrawList()->AddText(ImVec2((width - ts.x) / 2, y), IM_COL32_WHITE, line.c_str());
    y += ts.y;
    at = end + 1;
  }
  w.Item("message", message, pad * 2, top, width - pad * 4, y - top, IM_COL32_WHITE, true);
  y += pad * 2;
  Separator(y);
  y += pad * 2;
  const float bw = (width - pad * 5) / 2;
  if (PromptButton(w, in, "Later", Rect{pad * 2, y, bw, kButtonH}, Col(ColorRole::Button))) {
    w.Close();
  } else if (PromptButton(w, in, "Update", Rect{pad * 3 + bw, y, bw, kButtonH}, Col(ColorRole::Primary))) {
    w.Close();
    update();
  }
}

void DrawProgress(SideWindow& w, const UpdateSideWindow& state) {
  const float width = ImGui::GetIO().DisplaySize.x, pad = Pad() * 2;
  float y = pad;
  y += CentredText(w, Bold(w), "Installing VantleAgent", y) + Pad();
  // The label wraps at word boundaries.
  const float wrap = width - 2 * pad;
  const ImVec2 ts = ImGui::CalcTextSize(state.text.c_str(), nullptr, false, wrap);
  ImGui::SetCursorScreenPos(ImVec2(pad, y));
  ImGui::PushTextWrapPos(pad + wrap);
  ImGui::TextUnformatted(state.text.c_str());
  ImGui::PopTextWrapPos();
  w.Item("progress-label", state.text, pad, y, ts.x, ts.y, IM_COL32_WHITE, true);
  y += ts.y + Pad() * 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rect bar{pad, y, width - 2 * pad, kBarH};
  dl->AddRectFilled(ImVec2(bar.x, bar.y), ImVec2(bar.x + bar.w, bar.y + bar.h), Col(ColorRole::InputBackground), 3);
  const float filled = static_cast<float>(bar.w * std::clamp(state.value, 0.0, 1.0));
  if (filled > 0) dl->AddRectFilled(ImVec2(bar.x, bar.y), ImVec2(bar.x + filled, bar.y + bar.h), Col(ColorRole::Primary), 3);
  w.Item("bar", fmt::format("{:.2f}", state.value), bar.x, bar.y, bar.w, bar.h, Col(ColorRole::Primary), true);
}

}  // namespace

VersionUpdateView MakeVersionUpdateView(ConfigApp& app, MainWindow& window) {
  UiLoop* ui = app.ui;
  VersionUpdateView v;
  v.post = [ui](std::function<void()> job) { ui->Post(std::move(job)); };
  // The menu is read when the face changes, on the UI thread: it may come after this.
  v.setItem = [&app](const std::string& label, bool enabled, bool setIcon) {
    if (app.trayMenu) app.trayMenu->SetUpdateItem(label, enabled, setIcon);
  };
  v.openPrompt = [ui](const std::string& text, std::function<void()> update, std::function<void(UpdateWindow*)> closed) {
    auto w = std::make_shared<UpdateSideWindow>();
    UpdateSideWindow* self = w.get();
    w->side = SideWindow::Open(
        *ui, "Update Available", kPromptW, kPromptH,
        [text, update](SideWindow& side, InputFrame& in) { DrawPrompt(side, in, text, update); },
        [self, closed] { closed(self); });
    // No window could be made (logged by GLFW): nothing is recorded, so a later
    // announcement tries again.
    if (!w->side->Open()) return std::shared_ptr<UpdateWindow>();
    return std::shared_ptr<UpdateWindow>(w);
  };
  v.openProgress = [ui](const std::string& label, std::function<void(UpdateWindow*)> closed) {
    auto w = std::make_shared<UpdateSideWindow>();
    UpdateSideWindow* self = w.get();
    w->text = label;
    w->side = SideWindow::Open(
        *ui, "Version Update", kProgressW, kProgressH, [self](SideWindow& side, InputFrame&) { DrawProgress(side, *self); },
        [self, closed] { closed(self); });
    if (!w->side->Open()) return UpdateProgressParts{};
    return UpdateProgressParts{w, w, w};
  };
  v.showError = [ui, &window](const std::string& text) {
    // Started from the menu, the window may be hidden: the error shows in it all the same.
    if (!ui->Visible()) ui->Show();
    window.ShowError(text);
  };
  return v;
}

}  // namespace vantle::gui
