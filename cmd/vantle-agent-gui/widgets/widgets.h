// The tray's own widgets, drawn immediate-mode: each is a state record, a pure layout
// (the rectangles of its parts for a given size, and its minimum size) and a Draw that
// paints it on the window's draw list and reads taps and hover from ImGui's input.
// Sizes are in window units (floats), colours 8-bit RGBA, delays in milliseconds.
//
// Thread safety: UI thread only. Work on other threads posts its widget changes to the
// UI thread; a change asks the host for a frame. Tooltip delays are checked on the UI
// thread against the host's clock, so no state is shared with a timer thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vantle-agent-gui/theme.h"

struct ImDrawList;
struct ImFont;

namespace vantle::gui {

using UiTime = std::chrono::steady_clock::time_point;

struct Vec2 {
  float x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool Contains(Vec2 p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
  Rect At(Vec2 origin) const { return Rect{origin.x + x, origin.y + y, w, h}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What widgets need of the window: the clock their delays read, a frame when their
// state changed, and a frame at a later time (a pending tooltip).
struct WidgetHost {
  std::function<UiTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void()> requestFrame = [] {};
  std::function<void(UiTime)> wakeAt = [](UiTime) {};
};

// A press and release of the primary (or secondary) button, with the pointer's place at each.
struct PointerTap {
  bool secondary = false;
  Vec2 pressedAt, releasedAt;
};

// One frame's pointer input. A BlockingOverlay claims its rectangle for its layer, so
// widgets of lower layers beneath it get neither hover nor taps.
class InputFrame {
 public:
  // The pointer from ImGui's state for this frame (no taps: the window adds them).
  static InputFrame FromImGui();

  Vec2 mouse{-1e9f, -1e9f};
  std::vector<PointerTap> taps;  // since the last frame, in order
  int layer = 0;                 // the layer being drawn

  void Claim(Rect r, int claimLayer) { claims_.push_back({r, claimLayer}); }
  // The pointer is over `r` and no higher layer has claimed the spot.
  bool Over(Rect r) const { return Free(r, mouse); }
  // A press and release within `r`, neither on a spot claimed above this layer.
  bool Tapped(Rect r) const { return AnyTap(r, false); }
  bool SecondaryTapped(Rect r) const { return AnyTap(r, true); }

 private:
  bool Free(Rect r, Vec2 p) const;
  bool AnyTap(Rect r, bool secondary) const;
  struct Claimed {
    Rect rect;
    int layer;
  };
  std::vector<Claimed> claims_;
};

// Hidden, pending (until `due`) and showing.
struct TooltipTimer {
  static constexpr std::chrono::milliseconds kDelay{400};
  std::optional<UiTime> due;
  bool showing = false;
  // Hover enter: a blank text never shows; otherwise (re)start the delay.
  void Start(const std::string& trimmedText, WidgetHost& host);
  // Hover exit, from any state.
  void Stop() { due.reset(), showing = false; }
  // The delay ran out: shows when `stillWanted`; true when the state changed.
  bool Fire(UiTime now, bool stillWanted);
};

std::string TrimSpace(const std::string& s);

// Rectangles of a tooltip of text size `t` over a widget `W` wide, `gap` above it.
struct TooltipLayout {
  Rect background, text;
};
TooltipLayout LayoutTooltip(float W, Vec2 t, float gap);

// The lines of `text` broken at words to `width`, each centred on `centreX` from `y`
// down; returns the bottom edge. Without a draw list it only measures.
float CentredWrapped(ImDrawList* dl, ImFont* font, unsigned color, const std::string& text, float centreX, float y,
                     float width);

class ClickableLabel {
 public:
  ClickableLabel(std::string text, std::function<void()> onTapped) : text(std::move(text)), OnTapped(std::move(onTapped)) {}
  std::string text;
  std::function<void()> OnTapped;
  bool shown = true;
  // At `pos`; the label's minimum size is its text's.
  void Draw(ImDrawList* dl, InputFrame& in, Vec2 pos);
};

class StatusIndicator {
 public:
  static constexpr float kDot = 12;
  StatusIndicator(WidgetHost& host, std::string prefix, std::string status, std::string suffix, Rgba color)
      : host_(&host), prefix_(std::move(prefix)), status_(std::move(status)), suffix_(std::move(suffix)), color_(color) {}
  void SetText(std::string prefix, std::string status, std::string suffix);
  void SetColor(Rgba c);
  const std::string& prefix() const { return prefix_; }
  const std::string& status() const { return status_; }
  Rgba color() const { return color_; }
  bool shown = true;

  struct Layout {
    Rect prefix, dot, status, suffix;
  };
  // For size (W, H) with the labels' minimum sizes p, s and u.
  static Layout Place(Vec2 size, Vec2 p, Vec2 s, Vec2 u);
  static Vec2 MinSize(Vec2 p, Vec2 s, Vec2 u);
  // Bold labels when `bold` is given.
  void Draw(ImDrawList* dl, Rect at, ImFont* bold = nullptr);

 private:
  WidgetHost* host_;
  std::string prefix_, status_, suffix_;
  Rgba color_;
};

class BlockingOverlay {
 public:
  bool shown = false;
  int layer = 1;
  // Call before drawing what lies beneath: from then on nothing of a lower layer over
  // `at` gets hover or taps; taps on the overlay itself do nothing.
  void Claim(InputFrame& in, Rect at) const;
  // The content covers the whole overlay and is drawn on the overlay's layer.
  static Rect PlaceContent(Vec2 size) { return Rect{0, 0, size.x, size.y}; }
  void Draw(InputFrame& in, Rect at, const std::function<void(Rect)>& content) const;
};

class TooltipIconButton {
 public:
  static constexpr float kMin = 40, kIcon = 28, kGap = 6;
  TooltipIconButton(WidgetHost& host, unsigned texture, std::string tooltip, std::function<void()> onTapped)
      : host_(&host), texture_(texture), tooltip_(TrimSpace(tooltip)), onTapped_(std::move(onTapped)) {}
  void SetIcon(unsigned texture) { texture_ = texture, host_->requestFrame(); }
  void SetTooltip(const std::string& text) { tooltip_ = TrimSpace(text), host_->requestFrame(); }
  bool hovered() const { return hovered_; }
  bool tooltipShowing() const { return timer_.showing; }
  bool shown = true;

  struct Layout {
    Rect glow, icon, tooltipBg, tooltipText;
  };
  static Layout Place(Vec2 size, Vec2 tooltipText);
  static Vec2 MinSize() { return Vec2{kMin, kMin}; }
  void Draw(ImDrawList* dl, InputFrame& in, Rect at);

 private:
  WidgetHost* host_;
  unsigned texture_;
  std::string tooltip_;
  std::function<void()> onTapped_;
  bool hovered_ = false;
  TooltipTimer timer_;
};

class TableStatusCell {
 public:
  static constexpr float kDot = 10, kGap = 4;
  TableStatusCell(WidgetHost& host, std::string text, Rgba color)
      : host_(&host), text_(std::move(text)), tooltip_(TrimSpace(text_)), color_(color) {}
  // An empty or blank text keeps the previous tooltip.
  void SetText(std::string text);
  void SetTooltipText(const std::string& text) { tooltip_ = TrimSpace(text), host_->requestFrame(); }
  void SetColor(Rgba c) { color_ = c, host_->requestFrame(); }
  const std::string& tooltip() const { return tooltip_; }
  bool tooltipShowing() const { return timer_.showing; }
  bool shown = true;

  struct Layout {
    Rect dot, label, tooltipBg, tooltipText;
  };
  // For size (W, H), label minimum size m, tooltip text size t; `textEmpty` moves the
  // label out of sight and centres the dot.
  static Layout Place(Vec2 size, Vec2 m, Vec2 t, bool textEmpty);
  static Vec2 MinSize(Vec2 m);
  void Draw(ImDrawList* dl, InputFrame& in, Rect at);

 private:
  WidgetHost* host_;
  std::string text_, tooltip_;
  Rgba color_;
  bool inside_ = false;
  TooltipTimer timer_;
};

class ToggleSwitch {
 public:
  static constexpr float kTrackW = 44, kTrackH = 24, kThumb = 20;
  ToggleSwitch(WidgetHost& host, std::function<void(bool)> onChanged) : OnChanged(std::move(onChanged)), host_(&host) {}
  bool Checked() const { return checked_; }
  bool Disabled = false;
  std::function<void(bool)> OnChanged;
  bool shown = true;

  // Notifies (on the caller's thread) only on a change.
  void SetChecked(bool on);
  void SetCheckedSilent(bool on);
  // A primary tap: flips the state unless disabled.
  void Tap();

  struct Layout {
    Rect track, thumb;
  };
  static Layout Place(Vec2 size, bool checked);
  static Vec2 MinSize() { return Vec2{kTrackW, kTrackH}; }
  struct Colors {
    Rgba track, thumb;
  };
  Colors CurrentColors() const;
  void Draw(ImDrawList* dl, InputFrame& in, Rect at);

 private:
  WidgetHost* host_;
  bool checked_ = false;
};

// The neighbour table's columns as shares of the available width.
class ColumnTable {
 public:
  virtual ~ColumnTable() = default;
  virtual void SetColumnWidth(int column, float width) = 0;
  virtual void Refresh() = 0;
};

class ResizableTableLayout {
 public:
  static constexpr float kRatios[7] = {0.09f, 0.19f, 0.18f, 0.13f, 0.12f, 0.14f, 0.15f};
  static constexpr float kMinWidths[7] = {58, 96, 110, 80, 70, 80, 80};
  explicit ResizableTableLayout(ColumnTable* table) : table_(table) {}
  // The table fills (W, H); its columns are set again only when W moved by more than 5.
  void Layout(Vec2 size);
  void UpdateColumnWidths(float available);
  float lastWidth() const { return lastWidth_; }

 private:
  ColumnTable* table_;
  float lastWidth_ = 0;
};

}  // namespace vantle::gui
