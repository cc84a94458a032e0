// The "NAT Type Detect" dialog: the NAT icon over the type, its grade and the sentence
// that explains it, all centred.
#include <GL/gl.h>
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <memory>

#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/main_window.h"
#include "cmd/vantle-agent-gui/nat_dialog.h"
#include "cmd/vantle-agent-gui/ui_loop.h"

namespace vantle::gui {

namespace {

constexpr int kNATIconSize = 128;
constexpr float kNATIconShown = 64;
constexpr float kNATDialogMinW = 320, kNATDialogMinH = 200;
constexpr float kIconGap = 12;
constexpr float kTypeSize = 16, kGradeSize = 13;
constexpr float kNotePad = 8;
constexpr ImU32 kGradeColor = IM_COL32(180, 200, 230, 255);

// `text` broken at blanks into lines no wider than `width` (a word wider than that
// stands alone on its line).
std::vector<std::string> WrapWords(ImFont* font, float size, const std::string& text, float width) {
  // Greedy fill: if "aa bb" fits but "aa bb cc" does not, the result is "aa bb" and "cc".
  std::vector<std::string> lines;
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // Steps over the blank; after the last word this lands one past the size, which ends the loop.
    at = end + 1;
    // Leading or repeated blanks give empty words, so a run of blanks shrinks to a single one in
    // the output.
    if (word.empty()) continue;
    const std::string joined = line.empty() ? word : line + " " + word;
    // The test for an empty line keeps an overlong first word from pushing a blank line ahead of
    // itself.
    if (!line.empty() && font->CalcTextSizeA(size, FLT_MAX, 0, joined.c_str()).x > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = joined;
    }
  }
  // The loop pushes a line only when the next word overflows it, so the last one is still pending
  // here.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// One centred line at `y` across `width` from `x`; returns its height.
float CentredLine(UiLoop& ui, ImFont* font, float size, ImU32 color, const std::string& text, float x, float width,
                  float y, bool settled) {
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
  // Text wider than `width` gives a negative offset and sticks out equally on both sides.
  const ImVec2 at(x + (width - ts.x) / 2, y);
  ImGui::GetWindowDrawList()->AddText(font, size, at, color, text.c_str());
  if (settled) ui.Item("label", text, at.x, at.y, ts.x, ts.y, color, true);
  return ts.y;
}

}  // namespace

void ShowNATTypeDialog(MainWindow& window, UiLoop& ui, const NATDialogContent& content) {
  // Drawn afresh at 128 pixels for each dialog, shown at its minimum, freed on dismiss.
  auto icon = std::make_shared<unsigned>(UploadTexture(CreateNATDetectIcon(kNATIconSize).image));
  MainWindow::DialogBody body;
  // The content is copied, since drawing goes on after this function returns; `ui` is held by
  // reference and must outlive the dialog.
  body.draw = [&ui, icon, content](Vec2 origin, bool settled) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float w = kNATDialogMinW;
    float y = origin.y;
    const ImVec2 at(origin.x + (w - kNATIconShown) / 2, y);
    // The texture name is widened to pointer size first, so that the cast to ImTextureID starts
    // from an integer of matching width.
    dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(*icon)), at,
                 ImVec2(at.x + kNATIconShown, at.y + kNATIconShown));
    if (settled) ui.Item("image", "nat", at.x, at.y, kNATIconShown, kNATIconShown, IM_COL32_WHITE, true);
    y += kNATIconShown + kIconGap;
    ImFont* bold = ui.fonts().bold ? ui.fonts().bold : ImGui::GetFont();
    y += CentredLine(ui, bold, kTypeSize, IM_COL32_WHITE, "NAT Type: " + content.natType, origin.x, w, y, settled);
    y += 4;
    y += CentredLine(ui, bold, kGradeSize, kGradeColor, "P2P Compatibility: " + content.compatibility, origin.x, w, y,
                     settled);
    y += kNotePad;
    ImFont* regular = ImGui::GetFont();
    const float top = y;
    // The bounds start inside out, so the first line sets both. A 200-wide line in the 320-wide
    // dialog gives left 60 and right 260 from the origin, and wider lines push them outward.
    float left = origin.x + w, right = origin.x;
    for (const std::string& line : WrapWords(regular, regular->FontSize, content.note, w - 2 * kNotePad)) {
      const ImVec2 ts = regular->CalcTextSizeA(regular->FontSize, FLT_MAX, 0, line.c_str());
      const float x = origin.x + (w - ts.x) / 2;
      dl->AddText(regular, regular->FontSize, ImVec2(x, y), IM_COL32_WHITE, line.c_str());
      left = std::min(left, x), right = std::max(right, x + ts.x);
      y += ts.y;
    }
    // An empty note has no lines and leaves right 320 below left, so the width is clamped to zero.
    if (settled) ui.Item("dialog-text", content.note, left, top, std::max(0.0f, right - left), y - top, IM_COL32_WHITE, true);
    // Returns the bottom coordinate including the padding, not a height.
    return y + kNotePad;
  };
  body.closed = [icon] {
    // Id 0 means no texture, so there is nothing to free. The delete needs the GL context to be
    // current.
    if (*icon) glDeleteTextures(1, icon.get());
  };
  window.ShowDialog("NAT Type Detect", "Close", kNATDialogMinW, kNATDialogMinH, std::move(body));
}

}  // namespace vantle::gui
