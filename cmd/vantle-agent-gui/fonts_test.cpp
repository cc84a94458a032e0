/*
 * Checks the loaded faces in a real ImGui atlas, without a window, and the selector stripping on
 * plain strings.
 */
#include "cmd/vantle-agent-gui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace vantle::gui {
namespace {

TEST(TrayFonts, EveryFaceHasTheCheckAndCrossMarks) {
  ImGui::CreateContext();
  Fonts f = LoadTrayFonts();
  // Glyphs can be looked up only once the atlas is built.
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  int faces = 0;
  for (ImFont* font : {f.regular, f.bold, f.oblique}) {
    ASSERT_NE(font, nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(0x2705), nullptr) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback(0x274C), nullptr) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback(0x26A0), nullptr) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback(0x2139), nullptr) << font->GetDebugName();
    EXPECT_NE(font->FindGlyphNoFallback('A'), nullptr);
    // Counts faces loaded from DejaVu files; ImGui's built-in font would not match the prefix.
    faces += std::string(font->GetDebugName()).find("DejaVuSans") == 0;
  }
  EXPECT_EQ(faces, 3) << "a DejaVu face is missing";
  // A missing bold or oblique file falls back to the regular pointer, which the name count alone
  // would accept.
  EXPECT_NE(f.regular, f.bold);
  EXPECT_NE(f.regular, f.oblique);
  ImGui::DestroyContext();
}

TEST(TrayFonts, TheEmojiPresentationSelectorIsDropped) {
  EXPECT_EQ(WithoutVariationSelectors("\xE2\x9C\x85\xEF\xB8\x8F Verified"), "\xE2\x9C\x85 Verified");
  EXPECT_EQ(WithoutVariationSelectors("\xE2\x9A\xA0\xEF\xB8\x8F\xEF\xB8\x8F"), "\xE2\x9A\xA0");
  EXPECT_EQ(WithoutVariationSelectors("plain"), "plain");
}

}  // namespace
}  // namespace vantle::gui
