// The widgets' state rules and layouts: no drawing, no ImGui.
#include <algorithm>
#include <cmath>

#include "cmd/vantle-agent-gui/widgets/widgets.h"

namespace vantle::gui {

// Decides which taps and hovers count, when a tooltip appears, where a widget's parts sit and how
// its state changes. The Place functions are pure and return rectangles relative to the widget's
// top-left corner, for the caller to shift. A hover runs through TooltipTimer in order: Start sets
// the due time and books a frame for it, then Fire, called on later frames, switches to showing.
std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool InputFrame::Free(Rect r, Vec2 p) const {
  if (!r.Contains(p)) return false;
  for (const auto& c : claims_) {
    if (c.layer > layer && c.rect.Contains(p)) return false;
  }
  return true;
}

bool InputFrame::AnyTap(Rect r, bool secondary) const {
  for (const auto& t : taps) {
    // Both ends of the tap must be inside and unclaimed, so pressing here and releasing elsewhere
    // does nothing.
    if (t.secondary == secondary && Free(r, t.pressedAt) && Free(r, t.releasedAt)) return true;
  }
  return false;
}

void TooltipTimer::Start(const std::string& trimmedText, WidgetHost& host) {
  if (trimmedText.empty()) return;
  due = host.now() + kDelay;
  host.wakeAt(*due);
}

bool TooltipTimer::Fire(UiTime now, bool stillWanted) {
  if (!due || now < *due) return false;
  due.reset();
  if (!stillWanted || showing) return false;
  showing = true;
  return true;
}

TooltipLayout LayoutTooltip(float W, Vec2 t, float gap) {
  const float bw = t.x + 12, bh = t.y + 12;
  TooltipLayout l;
  // The negative y puts the box above the widget. For W = 40, text 50 by 12 and gap 6, the box is
  // 62 by 24 at (-11, -30), its bottom 6 above the widget.
  l.background = Rect{(W - bw) / 2, -(bh + gap), bw, bh};
  l.text = Rect{l.background.x + 6, l.background.y + 6, t.x, t.y};
  return l;
}

StatusIndicator::Layout StatusIndicator::Place(Vec2 size, Vec2 p, Vec2 s, Vec2 u) {
  const float y = (size.y - p.y) / 2;
  Layout l;
  l.prefix = Rect{0, y, p.x, p.y};
  l.dot = Rect{p.x + 4, (size.y - kDot) / 2, kDot, kDot};
  l.status = Rect{p.x + 20, y, s.x, s.y};
  l.suffix = Rect{p.x + 20 + s.x + 4, y, u.x, u.y};
  return l;
}

Vec2 StatusIndicator::MinSize(Vec2 p, Vec2 s, Vec2 u) {
  return Vec2{p.x + kDot + s.x + u.x + 16, std::max({p.y, s.y, kDot})};
}

void StatusIndicator::SetText(std::string prefix, std::string status, std::string suffix) {
  prefix_ = std::move(prefix), status_ = std::move(status), suffix_ = std::move(suffix);
  host_->requestFrame();
}

void StatusIndicator::SetColor(Rgba c) {
  color_ = c;
  host_->requestFrame();
}

TooltipIconButton::Layout TooltipIconButton::Place(Vec2 size, Vec2 t) {
  Layout l;
  l.glow = Rect{0, 0, size.x, size.y};
  l.icon = Rect{(size.x - kIcon) / 2, (size.y - kIcon) / 2, kIcon, kIcon};
  const TooltipLayout tt = LayoutTooltip(size.x, t, kGap);
  l.tooltipBg = tt.background;
  l.tooltipText = tt.text;
  return l;
}

TableStatusCell::Layout TableStatusCell::Place(Vec2 size, Vec2 m, Vec2 t, bool textEmpty) {
  Layout l;
  const float y = (size.y - kDot) / 2;
  if (!textEmpty) {
    // The pair is centred, then moved 16 to the left, but never past the cell's edge.
    const float startX = std::max(2.0f, (size.x - (14 + m.x)) / 2 - 16);
    // The label starts 14 after the dot's left edge: the dot's 10 and a gap of 4. In a cell 100
    // wide, text 40 wide gives startX 23 - 16 = 7; in one 60 wide, 3 - 16 is raised to 2.
    l.dot = Rect{startX, y, kDot, kDot};
    l.label = Rect{startX + 14, (size.y - m.y) / 2, m.x, m.y};
  } else {
    l.dot = Rect{(size.x - kDot) / 2, y, kDot, kDot};
    l.label = Rect{-100, 0, 0, 0};
  }
  const TooltipLayout tt = LayoutTooltip(size.x, t, kGap);
  l.tooltipBg = tt.background;
  l.tooltipText = tt.text;
  return l;
}

Vec2 TableStatusCell::MinSize(Vec2 m) { return Vec2{m.x + 22, std::max(m.y, kDot)}; }

void TableStatusCell::SetText(std::string text) {
  text_ = std::move(text);
  if (std::string t = TrimSpace(text_); !t.empty()) tooltip_ = std::move(t);
  host_->requestFrame();
}

void ToggleSwitch::SetChecked(bool on) {
  if (on == checked_) return;
  // Stored before OnChanged runs, so the callback reads the new state, and setting the same value
  // again from it ends at once.
  checked_ = on;
  host_->requestFrame();
  if (OnChanged) OnChanged(on);
}

void ToggleSwitch::SetCheckedSilent(bool on) {
  if (on == checked_) return;
  checked_ = on;
  host_->requestFrame();
}

void ToggleSwitch::Tap() {
  if (Disabled) return;
  SetChecked(!checked_);
}

ToggleSwitch::Layout ToggleSwitch::Place(Vec2 size, bool checked) {
  const float top = (size.y - kTrackH) / 2;
  return Layout{Rect{0, top, kTrackW, kTrackH}, Rect{checked ? 22.0f : 2.0f, top + 2, kThumb, kThumb}};
}

ToggleSwitch::Colors ToggleSwitch::CurrentColors() const {
  constexpr Rgba kWhite{255, 255, 255, 255};
  if (Disabled) return Colors{{220, 220, 220, 255}, {240, 240, 240, 255}};
  if (checked_) return Colors{{52, 199, 89, 255}, kWhite};
  return Colors{{200, 200, 200, 255}, kWhite};
}

void ResizableTableLayout::Layout(Vec2 size) {
  // Small resizes keep the widths of the last real change.
  if (std::abs(size.x - lastWidth_) > 5) {
    // The change is measured from the last applied width, not the last frame's, so a slow drag
    // adds up: from 500, 503 is ignored and 506 applies.
    lastWidth_ = size.x;
    UpdateColumnWidths(size.x);
  }
}

void ResizableTableLayout::UpdateColumnWidths(float available) {
  if (!table_) return;
  // The ratios add up to 1, but the minimums can push the total past the available width. With 620
  // available, column 0 gets 58 instead of 54 and column 1 about 114.
  for (int i = 0; i < 7; ++i) table_->SetColumnWidth(i, std::max(kRatios[i] * (available - 20), kMinWidths[i]));
  table_->Refresh();
}

}  // namespace vantle::gui
