/*
 * Pins the tray's colours and sizes to exact values and checks how they reach Dear ImGui. The
 * first four tests query the theme objects directly, with no ImGui context. The last one creates a
 * context, writes the application theme into its style, then pushes each small theme in an inner
 * scope and reads the live style colours before and after. Changing the palette therefore means
 * changing the numbers here too.
 */
#include "cmd/vantle-agent-gui/theme.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace vantle::gui {
namespace {

using R = ColorRole;

// Turns ImGui's float components, expected in 0 to 1, back into bytes. The added 0.5 rounds to
// nearest, so 53/255 scaled back to 52.99999 still gives 53 where plain truncation would give 52.
Rgba FromVec(const ImVec4& v) {
  auto b = [](float f) { return static_cast<std::uint8_t>(f * 255.0f + 0.5f); };
  return Rgba{b(v.x), b(v.y), b(v.z), b(v.w)};
}

// Asking for Light must give the same answer as Dark, because the wrapper drops the caller's
// variant.
TEST(TrayTheme, AppThemeAnswersTheDarkPaletteWhicheverVariantIsAsked) {
  const struct {
    ColorRole role;
    Rgba want;
  } cases[] = {
      {R::Background, {36, 36, 36, 255}},   {R::Button, {48, 48, 48, 255}},
      {R::Primary, {53, 132, 228, 255}},    {R::Success, {38, 162, 105, 255}},
      {R::Warning, {246, 211, 45, 255}},    {R::Error, {237, 51, 59, 255}},
      {R::Foreground, {255, 255, 255, 255}}, {R::InputBackground, {30, 30, 30, 255}},
      {R::MenuBackground, {56, 56, 56, 255}}, {R::OverlayBackground, {30, 30, 30, 255}},
      {R::ScrollBar, {255, 255, 255, 91}},  {R::Selection, {48, 48, 48, 255}},
      {R::Shadow, {0, 0, 0, 91}},
  };
  for (const auto& c : cases) {
    for (Variant v : {Variant::Dark, Variant::Light}) {
      EXPECT_EQ(AppTheme().Color(c.role, v), c.want) << static_cast<int>(c.role) << " variant " << static_cast<int>(v);
    }
  }
}

TEST(TrayTheme, SizesTable) {
  const struct {
    SizeRole role;
    float want;
  } cases[] = {{SizeRole::Text, 13},        {SizeRole::HeadingText, 15}, {SizeRole::SubHeadingText, 14},
               {SizeRole::Padding, 6},      {SizeRole::InnerPadding, 8}, {SizeRole::LineSpacing, 5},
               {SizeRole::ScrollBarSmall, 6}};
  for (const auto& c : cases) EXPECT_EQ(AppTheme().Size(c.role), c.want) << static_cast<int>(c.role);
}

// Walks the enum up to Count, so a role added before Count is checked too: unless it joins the
// cleared four, it must match the wrapped theme.
TEST(TrayTheme, TransparentSelectClearsFourRolesAndWrapsTheRest) {
  const TransparentSelectTheme t(AppTheme());
  for (int i = 0; i < static_cast<int>(R::Count); ++i) {
    const auto role = static_cast<ColorRole>(i);
    const bool cleared = role == R::Focus || role == R::Hover || role == R::DisabledButton || role == R::InputBackground;
    for (Variant v : {Variant::Dark, Variant::Light}) {
      EXPECT_EQ(t.Color(role, v), cleared ? (Rgba{0, 0, 0, 0}) : AppTheme().Color(role, v)) << i;
    }
  }
  EXPECT_EQ(t.Size(SizeRole::Padding), 6);
}

TEST(TrayTheme, SaveBtnThemeChangesOnlyThePrimary) {
  const SaveBtnTheme t(AppTheme());
  EXPECT_EQ(t.Color(R::Primary, Variant::Light), (Rgba{0, 51, 102, 255}));
  EXPECT_EQ(t.Color(R::Button, Variant::Dark), AppTheme().Color(R::Button, Variant::Dark));
  EXPECT_EQ(t.Color(R::Error, Variant::Dark), (Rgba{237, 51, 59, 255}));
}

// GetStyle needs a current context, hence the create call first and the destroy call last.
TEST(TrayTheme, StyleMappingAndScopedPushes) {
  ImGui::CreateContext();
  ImGuiStyle& style = ImGui::GetStyle();
  ApplyTheme(AppTheme(), style);
  EXPECT_EQ(FromVec(style.Colors[ImGuiCol_WindowBg]), (Rgba{36, 36, 36, 255}));
  EXPECT_EQ(FromVec(style.Colors[ImGuiCol_Button]), (Rgba{48, 48, 48, 255}));
  EXPECT_EQ(FromVec(style.Colors[ImGuiCol_PlotHistogram]), (Rgba{53, 132, 228, 255}));
  EXPECT_EQ(FromVec(style.Colors[ImGuiCol_FrameBg]), (Rgba{30, 30, 30, 255}));
  EXPECT_EQ(FromVec(style.Colors[ImGuiCol_PopupBg]), (Rgba{56, 56, 56, 255}));
  EXPECT_EQ(style.ScrollbarSize, 6);
  EXPECT_EQ(style.ItemSpacing.y, 5);
  {
    // Pushed around one widget, then gone.
    const SaveBtnTheme save(AppTheme());
    // Declared after the theme it takes, so it is destroyed first and its colours are popped at
    // the closing brace, before the next check reads the style.
    ScopedTheme pushed(save);
    EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_PlotHistogram)), (Rgba{0, 51, 102, 255}));
  }
  EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_PlotHistogram)), (Rgba{53, 132, 228, 255}));
  {
    const TransparentSelectTheme sel(AppTheme());
    ScopedTheme pushed(sel);
    EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_FrameBg)), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_FrameBgHovered)), (Rgba{0, 0, 0, 0}));
    // Text is not among the cleared roles, so the push leaves it white.
    EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_Text)), (Rgba{255, 255, 255, 255}));
  }
  EXPECT_EQ(FromVec(ImGui::GetStyleColorVec4(ImGuiCol_FrameBg)), (Rgba{30, 30, 30, 255}));
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace vantle::gui
