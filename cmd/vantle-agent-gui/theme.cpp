/*
 * Holds the tray's colours and sizes in fixed tables and carries them into ImGui. Roles index the
 * tables; the wrapping themes replace a few colour roles and pass the rest to the theme they wrap.
 * ForEachColor turns roles into ImGui's colour slots, and both ApplyTheme, which writes them into
 * a style, and ScopedTheme, which pushes them for its lifetime, go through it. A slot added there
 * therefore reaches both.
 */
#include "cmd/vantle-agent-gui/theme.h"

#include <imgui.h>

#include <array>

namespace vantle::gui {

namespace {

// Roles are used as indexes, so the palette's rows must stand in the enumeration's order. A row
// too many does not compile, but a missing one leaves a zeroed colour at the end.
constexpr std::size_t kRoles = static_cast<std::size_t>(ColorRole::Count);

// The dark palette, one entry per role. The first six are the program's own; the rest
// are the dark desktop scheme's (straight alpha). There is no light palette: the
// application theme only ever asks for the dark one.
constexpr std::array<Rgba, kRoles> kDarkPalette = {{
    {36, 36, 36, 255},     // Background
    {48, 48, 48, 255},     // Button
    {53, 132, 228, 255},   // Primary
    {38, 162, 105, 255},   // Success
    {246, 211, 45, 255},   // Warning (the scheme's is 205, 147, 9)
    {237, 51, 59, 255},    // Error (the scheme's is 192, 28, 40)
    {255, 255, 255, 255},  // Foreground
    {30, 30, 30, 255},     // InputBackground
    {56, 56, 56, 255},     // MenuBackground
    {30, 30, 30, 255},     // OverlayBackground
    {255, 255, 255, 91},   // ScrollBar
    {48, 48, 48, 255},     // Selection
    {0, 0, 0, 91},         // Shadow
    {53, 132, 228, 127},   // Focus
    {255, 255, 255, 15},   // Hover
    {255, 255, 255, 102},  // Pressed
    {40, 41, 46, 255},     // DisabledButton
    {57, 57, 58, 255},     // Disabled
    {178, 178, 178, 255},  // Placeholder
    {0, 0, 0, 255},        // Separator
    {27, 27, 27, 255},     // HeaderBackground
}};

// Indexed by SizeRole, so the order must follow that enumeration; a missing entry would read as 0.
constexpr std::array<float, static_cast<std::size_t>(SizeRole::Count)> kSizes = {13, 15, 14, 6, 8, 5, 6};

ImVec4 ToVec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// `top` (straight alpha) laid over `base`: hover and press are tints over a widget's own
// colour, which ImGui wants as one colour per state.
ImVec4 Over(Rgba base, Rgba top) {
  // Hover (white, alpha 15) over the opaque Button grey 48 gives 0.059 + 0.188 * 0.941, about
  // 0.236, which is grey 60 at full alpha.
  const ImVec4 b = ToVec(base), t = ToVec(top);
  const float a = t.w + b.w * (1 - t.w);
  // Both colours are fully transparent here, and mix would divide by zero.
  if (a <= 0) return ImVec4(0, 0, 0, 0);
  // Each channel is weighted by its alpha and divided by the total, so the result is straight
  // alpha again, as ImGui expects.
  auto mix = [&](float tc, float bc) { return (tc * t.w + bc * b.w * (1 - t.w)) / a; };
  return ImVec4(mix(t.x, b.x), mix(t.y, b.y), mix(t.z, b.z), a);
}

// Every ImGui colour the tray's widgets draw with, from the theme.
template <class F>
void ForEachColor(const Theme& theme, F&& set) {
  // Asked through the virtual theme, so a wrapper's replaced role shows in every slot derived from
  // it, the Over blends included.
  auto c = [&](ColorRole r) { return theme.Color(r, Variant::Dark); };
  using R = ColorRole;
  set(ImGuiCol_Text, ToVec(c(R::Foreground)));
  set(ImGuiCol_TextDisabled, ToVec(c(R::Disabled)));
  set(ImGuiCol_WindowBg, ToVec(c(R::Background)));
  set(ImGuiCol_ChildBg, ToVec(c(R::Background)));
  set(ImGuiCol_PopupBg, ToVec(c(R::MenuBackground)));
  set(ImGuiCol_Border, ToVec(c(R::Separator)));
  set(ImGuiCol_BorderShadow, ToVec(c(R::Shadow)));
  set(ImGuiCol_FrameBg, ToVec(c(R::InputBackground)));
  set(ImGuiCol_FrameBgHovered, Over(c(R::InputBackground), c(R::Hover)));
  set(ImGuiCol_FrameBgActive, Over(c(R::InputBackground), c(R::Focus)));
  set(ImGuiCol_TitleBg, ToVec(c(R::HeaderBackground)));
  set(ImGuiCol_TitleBgActive, ToVec(c(R::HeaderBackground)));
  set(ImGuiCol_TitleBgCollapsed, ToVec(c(R::HeaderBackground)));
  set(ImGuiCol_MenuBarBg, ToVec(c(R::MenuBackground)));
  set(ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
  set(ImGuiCol_ScrollbarGrab, ToVec(c(R::ScrollBar)));
  set(ImGuiCol_ScrollbarGrabHovered, Over(c(R::ScrollBar), c(R::Hover)));
  set(ImGuiCol_ScrollbarGrabActive, Over(c(R::ScrollBar), c(R::Pressed)));
  set(ImGuiCol_CheckMark, ToVec(c(R::Primary)));
  set(ImGuiCol_SliderGrab, ToVec(c(R::Primary)));
  set(ImGuiCol_SliderGrabActive, Over(c(R::Primary), c(R::Pressed)));
  set(ImGuiCol_Button, ToVec(c(R::Button)));
  set(ImGuiCol_ButtonHovered, Over(c(R::Button), c(R::Hover)));
  set(ImGuiCol_ButtonActive, Over(c(R::Button), c(R::Pressed)));
  set(ImGuiCol_Header, ToVec(c(R::Selection)));
  set(ImGuiCol_HeaderHovered, Over(c(R::Selection), c(R::Hover)));
  set(ImGuiCol_HeaderActive, Over(c(R::Selection), c(R::Pressed)));
  set(ImGuiCol_Separator, ToVec(c(R::Separator)));
  set(ImGuiCol_Tab, ToVec(c(R::Button)));
  set(ImGuiCol_TabHovered, Over(c(R::Button), c(R::Hover)));
  set(ImGuiCol_TabActive, ToVec(c(R::Primary)));
  set(ImGuiCol_TableHeaderBg, ToVec(c(R::HeaderBackground)));
  set(ImGuiCol_TableBorderStrong, ToVec(c(R::Separator)));
  set(ImGuiCol_TableBorderLight, ToVec(c(R::Separator)));
  set(ImGuiCol_TableRowBg, ImVec4(0, 0, 0, 0));
  set(ImGuiCol_TableRowBgAlt, ToVec(c(R::Hover)));
  set(ImGuiCol_PlotHistogram, ToVec(c(R::Primary)));
  set(ImGuiCol_TextSelectedBg, ToVec(c(R::Focus)));
  set(ImGuiCol_NavHighlight, ToVec(c(R::Focus)));
  set(ImGuiCol_ModalWindowDimBg, ToVec(c(R::Shadow)));
}

}  // namespace

Rgba ModernTheme::Color(ColorRole role, Variant) const {
  const auto i = static_cast<std::size_t>(role);
  // The cast is unsigned, so a negative role becomes a huge index and fails the same test as one
  // past the end. The variant plays no part.
  return i < kRoles ? kDarkPalette[i] : Rgba{};
}

float ModernTheme::Size(SizeRole role) const {
  const auto i = static_cast<std::size_t>(role);
  return i < kSizes.size() ? kSizes[i] : 0.0f;
}

Rgba TransparentSelectTheme::Color(ColorRole role, Variant variant) const {
  switch (role) {
    case ColorRole::Focus:
    case ColorRole::Hover:
    case ColorRole::DisabledButton:
    case ColorRole::InputBackground:
      // Through ForEachColor this clears the input frame in all three states, since Over of two
      // transparent colours is transparent. Hovered buttons keep their plain colour, as a
      // transparent tint changes nothing.
      return Rgba{0, 0, 0, 0};
    default:
      return wrapped_.Color(role, variant);
  }
}

Rgba SaveBtnTheme::Color(ColorRole role, Variant variant) const {
  // Through ForEachColor this recolours check marks, slider grabs, the active tab and histograms.
  if (role == ColorRole::Primary) return Rgba{0, 51, 102, 255};
  return wrapped_.Color(role, variant);
}

const Theme& AppTheme() {
  // Built on the first call and before the wrapper that is given it; statics are destroyed in
  // reverse, so it also outlasts the wrapper.
  static const ModernTheme modern;
  static const DarkThemeWrapper app(modern);
  return app;
}

void ApplyTheme(const Theme& theme, ImGuiStyle& style) {
  // Slots that ForEachColor does not name keep the colour the style already had.
  ForEachColor(theme, [&](ImGuiCol col, ImVec4 v) { style.Colors[col] = v; });
  const float pad = theme.Size(SizeRole::Padding), inner = theme.Size(SizeRole::InnerPadding);
  const float line = theme.Size(SizeRole::LineSpacing);
  style.WindowPadding = ImVec2(pad, pad);
  // Horizontal and vertical padding come from different roles, so a change to LineSpacing also
  // alters the height of buttons and inputs.
  style.FramePadding = ImVec2(inner, line);
  style.ItemSpacing = ImVec2(pad, line);
  style.ItemInnerSpacing = ImVec2(pad, pad);
  style.CellPadding = ImVec2(pad, line);
  style.ScrollbarSize = theme.Size(SizeRole::ScrollBarSmall);
  style.FrameRounding = 4;
  style.WindowBorderSize = 0;
}

ScopedTheme::ScopedTheme(const Theme& theme) {
  ForEachColor(theme, [&](ImGuiCol col, ImVec4 v) {
    ImGui::PushStyleColor(col, v);
    // Counted as they are pushed, so the destructor pops the same number even after slots are
    // added to ForEachColor.
    ++pushed_;
  });
}

// ImGui's colour stack is last in, first out: scopes must nest, and colours pushed inside one must
// be popped before it ends, with the same ImGui context current.
ScopedTheme::~ScopedTheme() { ImGui::PopStyleColor(pushed_); }

}  // namespace vantle::gui
