/*
 * Fills the ImGui font atlas with three text faces, merging a few symbol glyphs into each, and
 * strips a selector character from texts. The regular face is settled first, because the other two
 * fall back to it.
 */
#include "cmd/vantle-agent-gui/fonts.h"

#include <unistd.h>

#include <imgui.h>

#include <string_view>

namespace vantle::gui {

namespace {

constexpr const char* kRegularFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kObliqueFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
constexpr const char* kSymbolFont = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
// Kept for the atlas's life: ImGui reads the ranges when it builds.
const ImWchar kSymbolRanges[] = {0x2139, 0x2139, 0x26A0, 0x26A0, 0x2705, 0x2705, 0x274C, 0x274C, 0};

ImFont* LoadOne(const char* file, float size) {
  ImGuiIO& io = ImGui::GetIO();
  // Checked first because ImGui asserts on a font file it cannot open; null lets the caller choose
  // a fallback.
  if (::access(file, R_OK) != 0) return nullptr;
  ImFont* font = io.Fonts->AddFontFromFileTTF(file, size);
  if (font && ::access(kSymbolFont, R_OK) == 0) {
    ImFontConfig merge;
    // Merging adds glyphs to the font added just before, so this must directly follow the base
    // face.
    merge.MergeMode = true;
    io.Fonts->AddFontFromFileTTF(kSymbolFont, size, &merge, kSymbolRanges);
  }
  return font;
}

}  // namespace

Fonts LoadTrayFonts(float size) {
  Fonts f;
  f.regular = LoadOne(kRegularFont, size);
  if (!f.regular) f.regular = ImGui::GetIO().Fonts->AddFontDefault();
  f.bold = LoadOne(kBoldFont, size);
  f.oblique = LoadOne(kObliqueFont, size);
  if (!f.bold) f.bold = f.regular;
  if (!f.oblique) f.oblique = f.regular;
  return f;
}

std::string WithoutVariationSelectors(std::string text) {
  static constexpr std::string_view kFE0F = "\xEF\xB8\x8F";
  // The search resumes at the erased position, not past it, so adjacent selectors are all removed.
  for (auto at = text.find(kFE0F); at != std::string::npos; at = text.find(kFE0F, at)) text.erase(at, kFE0F.size());
  return text;
}

}  // namespace vantle::gui
