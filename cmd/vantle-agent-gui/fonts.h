// The tray's fonts: DejaVu Sans regular, bold and oblique, each with the information,
// warning, check and cross marks (U+2139, U+26A0, U+2705, U+274C) merged in from Symbola. U+FE0F, the emoji presentation
// selector, has no glyph and is taken out of texts before they are drawn. UI thread
// only (the current ImGui context's font atlas).
#pragma once

#include <string>

struct ImFont;

namespace vantle::gui {

struct Fonts {
  ImFont* regular = nullptr;
  ImFont* bold = nullptr;
  ImFont* oblique = nullptr;
};

// Adds the fonts to the current context's atlas; a missing file falls back to the
// regular font (or ImGui's own).
Fonts LoadTrayFonts(float size = 14.0f);

std::string WithoutVariationSelectors(std::string text);

}  // namespace vantle::gui
