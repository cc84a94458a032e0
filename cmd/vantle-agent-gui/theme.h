// The tray's themes: a palette and sizes table answered per colour role and variant,
// and its mapping onto Dear ImGui's style. The application theme always answers in the
// dark variant; two small themes restyle one widget each and are pushed around it.
//
// Thread safety: themes are immutable after construction; ApplyTheme and ScopedTheme
// touch the current ImGui context and belong to the UI thread.
#pragma once

#include <cstdint>
#include <memory>

struct ImGuiStyle;

namespace vantle::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class ColorRole {
  Background,
  Button,
  Primary,
  Success,
  Warning,
  Error,
  Foreground,
  InputBackground,
  MenuBackground,
  OverlayBackground,
  ScrollBar,
  Selection,
  Shadow,
  Focus,
  Hover,
  Pressed,
  DisabledButton,
  Disabled,
  Placeholder,
  Separator,
  HeaderBackground,
  Count,
};

enum class SizeRole { Text, HeadingText, SubHeadingText, Padding, InnerPadding, LineSpacing, ScrollBarSmall, Count };

enum class Variant { Dark, Light };

class Theme {
 public:
  virtual ~Theme() = default;
  virtual Rgba Color(ColorRole role, Variant variant) const = 0;
  virtual float Size(SizeRole role) const = 0;
};

// The program's palette and sizes; colour roles outside its own six come from the
// dark desktop scheme it is drawn on, listed by value.
class ModernTheme final : public Theme {
 public:
  Rgba Color(ColorRole role, Variant variant) const override;
  float Size(SizeRole role) const override;
};

// Asks the wrapped theme for every colour in the dark variant.
class DarkThemeWrapper final : public Theme {
 public:
  explicit DarkThemeWrapper(const Theme& theme) : theme_(theme) {}
  Rgba Color(ColorRole role, Variant) const override { return theme_.Color(role, Variant::Dark); }
  float Size(SizeRole role) const override { return theme_.Size(role); }

 private:
  const Theme& theme_;
};

// The profile selector's theme: no focus, hover, disabled-button or input background.
class TransparentSelectTheme final : public Theme {
 public:
  explicit TransparentSelectTheme(const Theme& wrapped) : wrapped_(wrapped) {}
  Rgba Color(ColorRole role, Variant variant) const override;
  float Size(SizeRole role) const override { return wrapped_.Size(role); }

 private:
  const Theme& wrapped_;
};

// The dark-blue primary of the Save button, the delete confirmation and the spinner.
class SaveBtnTheme final : public Theme {
 public:
  explicit SaveBtnTheme(const Theme& wrapped) : wrapped_(wrapped) {}
  Rgba Color(ColorRole role, Variant variant) const override;
  float Size(SizeRole role) const override { return wrapped_.Size(role); }

 private:
  const Theme& wrapped_;
};

// The application theme: the dark wrapper around the modern theme, for the process.
const Theme& AppTheme();

// Writes the theme's colours and sizes into `style` (asked in the dark variant).
void ApplyTheme(const Theme& theme, ImGuiStyle& style);

// Pushes the theme's colours for the widget drawn while it lives, and pops them after.
class ScopedTheme {
 public:
  explicit ScopedTheme(const Theme& theme);
  ~ScopedTheme();
  ScopedTheme(const ScopedTheme&) = delete;
  ScopedTheme& operator=(const ScopedTheme&) = delete;

 private:
  int pushed_ = 0;
};

}  // namespace vantle::gui
