// The shared dialogs over the main window, kept as a stack: only the newest is open and
// the ones under it come back in turn; and the processing overlay's calls.
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/main_window.h"
#include "cmd/vantle-agent-gui/ui_loop.h"

namespace vantle::gui {

void MainWindow::ShowProcessing(const std::string& message) {
  app_.processing.message = message;
  app_.processing.spinning = true;
  app_.processing.visible = true;
}

void MainWindow::HideProcessing() {
  app_.processing.visible = false;
  app_.processing.spinning = false;
}

void MainWindow::ShowError(const std::string& text) { dialogs_.push_back({"Error", text, "OK", 320, 80, nextDialog_++}); }

void MainWindow::ShowInfoAndCopy(const std::string& title, const std::string& value) {
  if (GLFWwindow* w = glfwGetCurrentContext()) glfwSetClipboardString(w, value.c_str());
  dialogs_.push_back({title, value + "\n\nCopied to clipboard", "OK", 300, 80, nextDialog_++});
}

void MainWindow::ShowProfileDialog(const std::string& message) {
  // Drawn afresh at 128 pixels for each dialog.
  const unsigned icon = UploadTexture(CreateSwitchIcon(128).image);
  dialogs_.push_back({"Switch Profile", message, "Close", 300, 120, nextDialog_++, icon});
}

void MainWindow::ShowDialog(const std::string& title, const std::string& button, float minW, float minH,
                            DialogBody body) {
  Dialog d{title, "", button, minW, minH, nextDialog_++};
  d.body = std::move(body);
  dialogs_.push_back(std::move(d));
}

void MainWindow::ShowInfo(const std::string& title, const std::string& text) {
  dialogs_.push_back({title, text, "OK", 300, 80, nextDialog_++});
}

void MainWindow::DrawDialogs() {
  if (dialogs_.empty()) return;
  // Only the newest is open; the ones under it come back in turn as each is dismissed.
  Dialog& d = dialogs_.back();
  const std::string id = fmt::format("{}##dialog{}", d.title, d.id);
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  bool dismissed = false;
  if (ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
    // The first frame only measures the dialog (hidden, not yet centred): nothing of it
    // is dumped or tapped until it stands where it is drawn.
    const bool settled = !ImGui::IsWindowAppearing();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The spacer gives the dialog its minimum size; the text sits over it.
    NewDialogSpacer(d.minW, d.minH);
    ImGui::SetCursorScreenPos(origin);
    ImVec2 tMin, tMax;
    if (d.body.draw) {
      tMin = origin;
      tMax = ImVec2(origin.x + d.minW, d.body.draw(Vec2{origin.x, origin.y}, settled));
    } else if (d.icon) {
      // The icon at its minimum of 64, centred; under it the message, bold, centred.
      constexpr float kIcon = 64;
      const ImVec2 at(origin.x + (d.minW - kIcon) / 2, origin.y);
      ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(d.icon)), at,
                                           ImVec2(at.x + kIcon, at.y + kIcon));
      if (settled) app_.ui->Item("image", "switch", at.x, at.y, kIcon, kIcon, IM_COL32_WHITE, true);
      // The message sits at the spacer's bottom; a long one (a long profile name) is
      // broken into lines and grows the dialog downwards rather than running past its edge.
      ImFont* bold = app_.ui->fonts().bold ? app_.ui->fonts().bold : ImGui::GetFont();
      const float centre = origin.x + d.minW / 2;
      const float height = CentredWrapped(nullptr, bold, IM_COL32_WHITE, d.text, centre, 0, d.minW);
      const float top = std::max(origin.y + kIcon + 4, origin.y + d.minH - height);
      const float bottom = CentredWrapped(ImGui::GetWindowDrawList(), bold, IM_COL32_WHITE, d.text, centre, top, d.minW);
      tMin = ImVec2(origin.x, top);
      tMax = ImVec2(origin.x + d.minW, bottom);
    } else {
      // The message in centred lines broken at words to the spacer's width.
      const float bottom = CentredWrapped(ImGui::GetWindowDrawList(), ImGui::GetFont(), ImGui::GetColorU32(ImGuiCol_Text),
                                          d.text, origin.x + d.minW / 2, origin.y, d.minW);
      tMin = origin;
      tMax = ImVec2(origin.x + d.minW, bottom);
    }
    if (settled && !d.body.draw) {
      app_.ui->Item("dialog-text", d.text, tMin.x, tMin.y, tMax.x - tMin.x, tMax.y - tMin.y, IM_COL32_WHITE, true);
    }
    ImGui::SetCursorScreenPos(ImVec2(origin.x, std::max(tMax.y, origin.y + d.minH) + 4));
    if (ImGui::Button(d.button.c_str())) dismissed = true;
    const ImVec2 bMin = ImGui::GetItemRectMin(), bMax = ImGui::GetItemRectMax();
    // Also taken from the pointer events in order: ImGui's per-frame sample of the button
    // loses a quick click now and then.
    InputFrame taps = app_.ui->Input();
    if (settled && taps.Tapped(Rect{bMin.x, bMin.y, bMax.x - bMin.x, bMax.y - bMin.y})) dismissed = true;
    if (settled) {
      app_.ui->Item("button", d.button, bMin.x, bMin.y, bMax.x - bMin.x, bMax.y - bMin.y, IM_COL32_WHITE, true);
      const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
      app_.ui->Item("dialog", d.title, wp.x, wp.y, ws.x, ws.y, IM_COL32_WHITE, true);
    }
    if (dismissed) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  if (dismissed) {
    if (dialogs_.back().icon) glDeleteTextures(1, &dialogs_.back().icon);
    auto closed = std::move(dialogs_.back().body.closed);
    dialogs_.pop_back();
    if (closed) closed();
  }
}

}  // namespace vantle::gui
