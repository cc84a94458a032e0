/*
 * Checks the tray widgets as plain geometry and state, with no window opened. Layout functions get
 * sizes and return rectangles, which the tests compare with worked-out positions; stateful widgets
 * get a `WidgetHost` whose callbacks are replaced by counters, lists and a clock variable the test
 * moves. Pointer handling is checked by filling an `InputFrame` by hand and asking which
 * rectangles are hovered or tapped once an overlay has claimed an area.
 */
#include "cmd/vantle-agent-gui/widgets/widgets.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantle::gui {
namespace {

using namespace std::chrono_literals;

// Stands in for the seven-column table. Columns count from 0, and `at` throws for an index outside
// 0 to 6, so a layout that sets a column too many fails the test.
class RecordingTable final : public ColumnTable {
 public:
  void SetColumnWidth(int column, float width) override { widths.at(column) = width; }
  void Refresh() override { ++refreshes; }
  std::vector<float> widths = std::vector<float>(7, 0);
  int refreshes = 0;
};

void ExpectWidths(const std::vector<float>& got, const std::vector<float>& want) {
  // The size check comes first because the loop indexes `got` by the length of `want`. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << "column " << i + 1;
}

TEST(TrayWidgets, TableColumnsTakeTheirSharesAboveTheirMinimums) {
  // The shares apply to the width less 20. At 700 that is 680, and 0.09 * 680 = 61.2 for the first
  // column. At 600 it is 580: 0.09 * 580 = 52.2 is raised to the minimum 58, while 0.19 * 580 =
  // 110.2 stands. At 400 each column is at its minimum, and together they are wider than the
  // table.
  const struct {
    float width;
    std::vector<float> want;
  } cases[] = {
      {700, {61.2f, 129.2f, 122.4f, 88.4f, 81.6f, 95.2f, 102}},
      {600, {58, 110.2f, 110, 80, 70, 81.2f, 87}},
      {400, {58, 96, 110, 80, 70, 80, 80}},
  };
  for (const auto& c : cases) {
    RecordingTable table;
    ResizableTableLayout layout(&table);
    layout.Layout(Vec2{c.width, 300});
    SCOPED_TRACE(c.width);
    ExpectWidths(table.widths, c.want);
    EXPECT_EQ(table.refreshes, 1);
  }
  // Without a table nothing happens.
  ResizableTableLayout none(nullptr);
  none.Layout(Vec2{700, 300});
  // The width is remembered even when there is no table to size.
  EXPECT_EQ(none.lastWidth(), 700);
}

TEST(TrayWidgets, TableColumnsChangeOnlyOnAWidthChangeAboveFive) {
  RecordingTable table;
  ResizableTableLayout layout(&table);
  layout.Layout(Vec2{700, 300});
  table.widths.assign(7, -1);  // marks whether the next layouts set them again
  // Both widths are measured against 700, the last one applied, and differ by 4 and 5. Since
  // ignored layouts leave `lastWidth` alone, a slow drag still adds up to a change: 706 differs by
  // 6 and is applied.
  layout.Layout(Vec2{704, 300});
  layout.Layout(Vec2{705, 300});
  EXPECT_EQ(table.widths, std::vector<float>(7, -1));
  EXPECT_EQ(layout.lastWidth(), 700);
  layout.Layout(Vec2{706, 300});
  EXPECT_NEAR(table.widths[0], 0.09f * 686, 1e-3);
  EXPECT_EQ(layout.lastWidth(), 706);
  EXPECT_EQ(table.refreshes, 2);
}

TEST(TrayWidgets, StatusIndicatorPlacement) {
  // Empty prefix and suffix: the dot at 4, the label at 20, both centred vertically.
  const auto l = StatusIndicator::Place(Vec2{200, 30}, Vec2{0, 16}, Vec2{60, 16}, Vec2{0, 16});
  // The label starts at 4 + 12 + 4 = 20 and the suffix at 20 + 60 + 4 = 84. Vertically the dot is
  // at (30 - 12) / 2 = 9 and the texts at (30 - 16) / 2 = 7.
  EXPECT_EQ(l.dot, (Rect{4, 9, 12, 12}));
  EXPECT_EQ(l.status, (Rect{20, 7, 60, 16}));
  EXPECT_EQ(l.suffix.x, 84);
  // With a prefix everything moves by its width.
  const auto p = StatusIndicator::Place(Vec2{200, 30}, Vec2{50, 16}, Vec2{60, 16}, Vec2{30, 16});
  EXPECT_EQ(p.prefix, (Rect{0, 7, 50, 16}));
  EXPECT_EQ(p.dot.x, 54);
  EXPECT_EQ(p.status.x, 70);
  EXPECT_EQ(p.suffix, (Rect{134, 7, 30, 16}));
  // The width is the three texts plus 28: 50 + 60 + 30 + 28 = 168. The height is that of the
  // tallest text, but at least the dot's 12.
  EXPECT_EQ(StatusIndicator::MinSize(Vec2{50, 16}, Vec2{60, 14}, Vec2{30, 16}), (Vec2{168, 16}));
  EXPECT_EQ(StatusIndicator::MinSize(Vec2{0, 8}, Vec2{0, 8}, Vec2{0, 8}), (Vec2{28, 12}));
}

TEST(TrayWidgets, TableStatusCellPlacement) {
  const Vec2 m{40, 16}, t{70, 15};
  // A text: the pair centred and shifted 16 left.
  const auto l = TableStatusCell::Place(Vec2{200, 30}, m, t, false);
  // Dot, gap and label take 10 + 4 + 40 = 54, so centring gives (200 - 54) / 2 = 73, and the shift
  // gives 57. In the cell 60 wide the same sum is 3 - 16 = -13, which is raised to 2.
  EXPECT_EQ(l.dot, (Rect{57, 10, 10, 10}));
  EXPECT_EQ(l.label, (Rect{71, 7, 40, 16}));
  // Never left of 2.
  EXPECT_EQ(TableStatusCell::Place(Vec2{60, 30}, m, t, false).dot.x, 2);
  // No text: the dot centred, the label out of sight.
  const auto e = TableStatusCell::Place(Vec2{200, 30}, m, t, true);
  EXPECT_EQ(e.dot, (Rect{95, 10, 10, 10}));
  EXPECT_EQ(e.label, (Rect{-100, 0, 0, 0}));
  // The tooltip centred above with a gap of 4.
  EXPECT_EQ(l.tooltipBg, (Rect{59, -31, 82, 27}));
  EXPECT_EQ(l.tooltipText, (Rect{65, -25, 70, 15}));
  EXPECT_EQ(TableStatusCell::MinSize(Vec2{40, 8}), (Vec2{62, 10}));
}

TEST(TrayWidgets, TooltipIconButtonPlacement) {
  const auto l = TooltipIconButton::Place(Vec2{40, 40}, Vec2{70, 15});
  EXPECT_EQ(l.glow, (Rect{0, 0, 40, 40}));
  EXPECT_EQ(l.icon, (Rect{6, 6, 28, 28}));
  // Same padding as the cell's tooltip but a gap of 6: -(27 + 6) = -33. The tooltip is wider than
  // the button, so its x is negative: (40 - 82) / 2 = -21.
  EXPECT_EQ(l.tooltipBg, (Rect{-21, -33, 82, 27}));
  EXPECT_EQ(l.tooltipText, (Rect{-15, -27, 70, 15}));
  EXPECT_EQ(TooltipIconButton::MinSize(), (Vec2{40, 40}));
}

TEST(TrayWidgets, ToggleSwitchRules) {
  WidgetHost host;
  int frames = 0;
  host.requestFrame = [&] { ++frames; };
  std::vector<bool> calls;
  ToggleSwitch sw(host, [&](bool on) { calls.push_back(on); });
  EXPECT_FALSE(sw.Checked());
  sw.SetChecked(false);  // the state it shows: no handler
  EXPECT_TRUE(calls.empty());
  sw.SetChecked(true);
  EXPECT_EQ(calls, std::vector<bool>{true});
  sw.SetChecked(true);
  EXPECT_EQ(calls.size(), 1u);
  sw.SetCheckedSilent(false);
  sw.SetCheckedSilent(true);
  EXPECT_TRUE(sw.Checked());
  EXPECT_EQ(calls.size(), 1u) << "silent changes never notify";
  sw.Tap();
  EXPECT_FALSE(sw.Checked());
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  sw.Disabled = true;
  sw.Tap();
  EXPECT_FALSE(sw.Checked());
  EXPECT_EQ(calls.size(), 2u) << "a disabled switch ignores taps";
  // One frame for each real change: the first switch on, the two silent changes and the first tap.
  // Setting the state already shown and tapping while disabled request none.
  EXPECT_EQ(frames, 4);

  // The thumb keeps 2 from the edge it rests on: 44 - 20 - 2 = 22 when on, 2 when off.
  EXPECT_EQ(ToggleSwitch::Place(Vec2{44, 30}, true).thumb, (Rect{22, 5, 20, 20}));
  EXPECT_EQ(ToggleSwitch::Place(Vec2{44, 30}, false).thumb, (Rect{2, 5, 20, 20}));
  EXPECT_EQ(ToggleSwitch::Place(Vec2{44, 30}, false).track, (Rect{0, 3, 44, 24}));
  // The switch is off here, so the disabled colour is told apart from the plain off colour checked
  // next.
  EXPECT_EQ(sw.CurrentColors().track, (Rgba{220, 220, 220, 255}));
  sw.Disabled = false;
  EXPECT_EQ(sw.CurrentColors().track, (Rgba{200, 200, 200, 255}));
  sw.SetCheckedSilent(true);
  EXPECT_EQ(sw.CurrentColors().track, (Rgba{52, 199, 89, 255}));
}

TEST(TrayWidgets, TooltipTimerStates) {
  UiTime now{};
  std::vector<UiTime> wakes;
  WidgetHost host;
  // Captured by reference, so moving `now` moves the host's clock.
  host.now = [&] { return now; };
  host.wakeAt = [&](UiTime t) { wakes.push_back(t); };
  TooltipTimer t;
  t.Start("", host);
  EXPECT_FALSE(t.due) << "a blank tooltip never starts";
  t.Start("Settings", host);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_EQ(wakes[0], UiTime{} + 400ms);
  EXPECT_FALSE(t.Fire(now + 399ms, true));
  // Re-entering restarts the delay.
  now += 300ms;
  t.Start("Settings", host);
  // The first start was due at 400 ms and this call is at 699 ms, so it would fire if the restart
  // had not moved the due time to 700 ms.
  EXPECT_FALSE(t.Fire(now + 399ms, true));
  EXPECT_TRUE(t.Fire(now + 400ms, true));
  EXPECT_TRUE(t.showing);
  t.Stop();
  EXPECT_FALSE(t.showing);
  // The button's timer checks hover when it fires.
  t.Start("Settings", host);
  // Well past the due time, yet with the pointer gone the tooltip stays hidden.
  EXPECT_FALSE(t.Fire(now + 1s, false));
  EXPECT_FALSE(t.showing);
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
}

TEST(TrayWidgets, CellTextKeepsThePreviousTooltipWhenBlank) {
  WidgetHost host;
  TableStatusCell cell(host, " Direct ", Rgba{38, 162, 105, 255});
  EXPECT_EQ(cell.tooltip(), "Direct");
  cell.SetText("  ");
  EXPECT_EQ(cell.tooltip(), "Direct");
  cell.SetText("Relay");
  EXPECT_EQ(cell.tooltip(), "Relay");
  // Unlike blank cell text, an explicit empty tooltip does clear it.
  cell.SetTooltipText("");
  EXPECT_EQ(cell.tooltip(), "");
}

TEST(TrayWidgets, OverlayClaimsHideWhatLiesBeneath) {
  InputFrame in;
  in.mouse = Vec2{50, 50};
  in.taps.push_back(PointerTap{false, in.mouse, in.mouse});
  const Rect button{40, 40, 40, 40};
  EXPECT_TRUE(in.Tapped(button));
  BlockingOverlay overlay;
  overlay.Claim(in, Rect{0, 0, 100, 100});
  EXPECT_TRUE(in.Tapped(button)) << "a hidden overlay claims nothing";
  overlay.shown = true;
  overlay.Claim(in, Rect{0, 0, 100, 100});
  // The button lies wholly inside the claimed area, so code on the base layer sees neither the
  // hover nor the tap, though the pointer has not moved.
  EXPECT_FALSE(in.Over(button));
  EXPECT_FALSE(in.Tapped(button));
  // The overlay's own content is on its layer.
  bool contentOver = false;
  overlay.Draw(in, Rect{0, 0, 100, 100}, [&](Rect r) { contentOver = in.Over(r); });
  EXPECT_TRUE(contentOver);
  // Drawing puts the layer back, so whatever is handled next is again beneath the overlay.
  EXPECT_EQ(in.layer, 0);
  // A press inside and a release outside is no tap; a secondary tap is not a primary one.
  InputFrame moved;
  // The button spans x from 40 to 80: the first tap is released at 90, outside it, and the second
  // is secondary with both ends inside.
  moved.taps = {PointerTap{false, Vec2{50, 50}, Vec2{90, 50}}, PointerTap{true, Vec2{50, 50}, Vec2{50, 50}}};
  EXPECT_FALSE(moved.Tapped(button));
  EXPECT_TRUE(moved.SecondaryTapped(button));
  // Outside the overlay's rectangle nothing is claimed.
  in.mouse = Vec2{150, 50};
  EXPECT_TRUE(in.Over(Rect{120, 40, 40, 40}));
}

}  // namespace
}  // namespace vantle::gui
