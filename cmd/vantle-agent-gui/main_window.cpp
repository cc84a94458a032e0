/*
 * Lays out and draws the main window afresh each frame: status header, toggle bar, neighbours
 * table and dialogs, in that order. One InputFrame passes by reference through all of them, so
 * whatever claims input early keeps it from what is drawn later. Slow work runs on detached
 * threads, which reach the window through the closures made by Sink; StatusViewOn makes a similar
 * set for status updates. Those closures post their step to the UI loop instead of touching
 * members directly, so the drawing code can read the window's state without a lock.
 */
#include "cmd/vantle-agent-gui/main_window.h"

#include <fmt/format.h>
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <thread>

#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/tray_menu.h"
#include "cmd/vantle-agent-gui/ui_loop.h"

namespace vantle::gui {

namespace {

constexpr ImU32 kBarColor = IM_COL32(0, 51, 102, 255);
constexpr float kPad = 8;
constexpr float kHeaderH = 32;
constexpr float kBarH = 40;
constexpr float kRowH = 28;

ImU32 ColorOf(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Uses ImGui's current font, so bold text has to be measured separately with its own font.
Vec2 Measure(const std::string& s) {
  const ImVec2 v = ImGui::CalcTextSize(s.c_str());
  return Vec2{v.x, v.y};
}

}  // namespace

// Uploads three textures, so the GL context must be current when the window is built. The
// callbacks hold `this`, so the window must stay at one address for as long as its widgets can
// call them.
MainWindow::MainWindow(ConfigApp& app, WidgetHost& host)
    : app_(app),
      status_(host, "", "Offline", "", kOfflineRed),
      connect_(host, [this](bool on) { OnConnect(on); }),
      deviceValue_("", [this] { CopyValue("Device Name", &StatusData::deviceName); }),
      ipValue_("", [this] { CopyValue("IP Address", &StatusData::tunnelIp); }),
      idValue_("", [this] { CopyValue("Peer ID", &StatusData::peerId); }),
      switchProfile_(host, UploadTexture(MakeStartupIcons().switchIcon.image), "Switch Profile",
                     [this] { OnSwitchProfile(); }),
      natDetect_(host, UploadTexture(MakeStartupIcons().natDetect.image), "NAT Type Detect",
                 [this] {
                   // Looked up at the moment of the click, so the handler can be assigned after
                   // construction or left empty.
                   if (onNatTypeDetect) onNatTypeDetect();
                 }),
      settings_(host, UploadTexture(MakeStartupIcons().gear.image), "Settings",
                [this] {
                  if (onSettings) onSettings();
                }),
      deviceAuth_(app, host),
      host_(host) {
  // Shown until the first check finds the daemon running.
  disabled_.shown = true;
}

// Reads the field from the stored record, not from the label, so the ID label can show its short
// form while the full peer ID is copied. An empty value does nothing.
void MainWindow::CopyValue(const std::string& title, std::string StatusData::*field) {
  std::string value;
  {
    // The lock covers only the copy and is released before the dialog is shown.
    std::lock_guard lock(app_.statusDataMutex);
    value = app_.currentStatusData.*field;
  }
  if (!value.empty()) ShowInfoAndCopy(title, value);
}

// Lays the parts out from left to right, each centred vertically in the band of height h, and
// returns the x after the last one. With h 24 and text 14 high, the text starts 5 below y.
float MainWindow::DrawNodeInfo(InputFrame& in, float x, float y, float h) {
  UiLoop& ui = *app_.ui;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const StatusData& data = app_.currentStatusData;  // replaced only on this thread
  deviceValue_.text = data.deviceName;
  ipValue_.text = data.tunnelIp;
  idValue_.text = ShortPeerID(data.peerId);
  const std::pair<const char*, ClickableLabel*> parts[] = {
      {"Device:", &deviceValue_}, {"IP Address:", &ipValue_}, {"ID:", &idValue_}};
  // Falls back to the current font when no bold one was loaded.
  ImFont* bold = ui.fonts().bold ? ui.fonts().bold : ImGui::GetFont();
  for (const auto& [name, value] : parts) {
    const Vec2 sep = Measure("|");
    dl->AddText(ImVec2(x, y + (h - sep.y) / 2), IM_COL32(120, 120, 120, 255), "|");
    x += sep.x + kPad;
    // Measured in the bold font that draws it; Measure would give the regular font's width and
    // misplace the value that follows.
    const ImVec2 ns = bold->CalcTextSizeA(bold->FontSize, FLT_MAX, 0, name);
    dl->AddText(bold, bold->FontSize, ImVec2(x, y + (h - ns.y) / 2), IM_COL32_WHITE, name);
    ui.Item("label", name, x, y + (h - ns.y) / 2, ns.x, ns.y, IM_COL32_WHITE, true);
    x += ns.x + 4;
    const Vec2 vs = Measure(value->text);
    value->Draw(dl, in, Vec2{x, y + (h - vs.y) / 2});
    ui.Item("value", value->text, x, y + (h - vs.y) / 2, vs.x, vs.y, IM_COL32_WHITE, true);
    x += vs.x + kPad;
  }
  return x;
}

// Names and index are replaced together because the index refers to this list. The selected index
// must be negative, for no choice, or lie within the names, as the selector reads that entry for
// its preview.
void MainWindow::SetProfiles(const ProfileSelection& selection) {
  profileNames_ = selection.names;
  profileCurrent_ = selection.current;
  profileChoice_ = selection.selected;
}

void MainWindow::OnSwitchProfile() {
  // No choice becomes an empty name, which the refusal check receives like any other.
  const std::string choice =
      profileChoice_ >= 0 && profileChoice_ < static_cast<int>(profileNames_.size()) ? profileNames_[profileChoice_] : "";
  if (auto refusal = SwitchProfileRefusal(choice, profileCurrent_)) {
    ShowProfileDialog(*refusal);
    return;
  }
  ShowProcessing("Switching profile...");
  // The flow runs off the UI thread, so it gets its own copies of the choice and the sink. The
  // sink's closures still point to this window and the UI loop, and both must outlive the flow.
  ConfigApp* app = &app_;
  WindowSink sink = Sink();
  std::thread([app, sink, choice] {
    if (app->requests) RunUseProfileFlow(*app->requests, choice, sink);
  }).detach();
}

// Draws a combo box by hand, with its open list, and the switch button beside it. Picking an
// option only changes profileChoice_; the switch itself waits for the button, which runs
// OnSwitchProfile.
void MainWindow::DrawProfileSelector(InputFrame& in, float x, float y, float h, bool blocked) {
  UiLoop& ui = *app_.ui;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string label = "Profile:";
  const Vec2 ls = Measure(label);
  dl->AddText(ImVec2(x, y + (h - ls.y) / 2), IM_COL32_WHITE, label.c_str());
  ui.Item("label", label, x, y + (h - ls.y) / 2, ls.x, ls.y, IM_COL32_WHITE, true);
  x += ls.x + kPad;
  constexpr float kComboW = 140;
  const float frameH = ImGui::GetFrameHeight();
  const float top = y + (h - frameH) / 2;
  // The white rounded frame around a see-through selector.
  dl->AddRect(ImVec2(x - 2, top - 2), ImVec2(x + kComboW + 2, top + frameH + 2), IM_COL32_WHITE, 8, 0, 1);
  const std::string preview = profileChoice_ >= 0 ? profileNames_[profileChoice_] : "Select Profile";
  // Drawn with the widgets' own taps (taken from the pointer events in order), so a quick
  // click on an option is never lost between frames.
  const Rect field{x, top, kComboW, frameH};
  ui.Item("combo", preview, field.x, field.y, field.w, field.h, IM_COL32_WHITE, !blocked);
  const Vec2 ps = Measure(preview);
  // A long name is cut at the field's edge, not drawn over the buttons beside it.
  dl->PushClipRect(ImVec2(field.x, field.y), ImVec2(field.x + field.w - 2, field.y + field.h), true);
  dl->AddText(ImVec2(x + kPad, top + (frameH - ps.y) / 2), IM_COL32_WHITE, preview.c_str());
  dl->PopClipRect();
  // At most one branch runs per frame: a tap on the field only flips the flag, so a newly opened
  // list is drawn and can take taps from the next frame on. Being blocked closes the list, so it
  // does not lie over a dialog.
  if (blocked) {
    profileOpen_ = false;
  } else if (in.Tapped(field)) {
    profileOpen_ = !profileOpen_;
  } else if (profileOpen_) {
    // The foreground list paints above the window's own, so the options cover the table below the
    // bar.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    for (int i = 0; i < static_cast<int>(profileNames_.size()); ++i) {
      // The first option starts 2 pixels under the field: with frameH 20, options begin at 22, 42
      // and 62 below its top.
      const Rect opt{x, top + frameH + 2 + i * frameH, kComboW, frameH};
      fg->AddRectFilled(ImVec2(opt.x, opt.y), ImVec2(opt.x + opt.w, opt.y + opt.h),
                        i == profileChoice_ ? IM_COL32(28, 113, 216, 255) : IM_COL32(48, 48, 48, 255));
      const Vec2 os = Measure(profileNames_[i]);
      fg->PushClipRect(ImVec2(opt.x, opt.y), ImVec2(opt.x + opt.w - 2, opt.y + opt.h), true);
      fg->AddText(ImVec2(opt.x + kPad, opt.y + (frameH - os.y) / 2), IM_COL32_WHITE, profileNames_[i].c_str());
      fg->PopClipRect();
      ui.Item("option", profileNames_[i], opt.x, opt.y, opt.w, opt.h, IM_COL32_WHITE, true);
      if (in.Tapped(opt)) {
        profileChoice_ = i;
        profileOpen_ = false;
      }
    }
  }
  x += kComboW + kPad;
  const Rect btn{x, y, TooltipIconButton::kMin, h};
  switchProfile_.Draw(dl, in, btn);
  ui.Item("button", "Switch Profile", btn.x, btn.y, btn.w, btn.h, IM_COL32_WHITE, !blocked);
}

// Called by the switch with its new state. The start-on-boot setting is read here, before the
// thread starts, so the flow works with the value from the moment of the click.
void MainWindow::OnConnect(bool on) {
  ConfigApp* app = &app_;
  WindowSink sink = Sink();
  const bool onBoot = app->connectOnBoot.load();
  // The handler only starts the task; the task waits on the daemon.
  std::thread([app, sink, on, onBoot] {
    if (app->requests) RunConnectFlow(*app->requests, on, onBoot, sink);
  }).detach();
}

// Changes four things that must agree: the two flags in the app, the switch and the text beside
// it. The text is kept apart from the switch, so it has to be set along with it.
void MainWindow::SetToggleState(bool connect, bool connectOnBoot) {
  app_.connectOn = connect;
  app_.connectOnBoot = connectOnBoot;
  connect_.SetCheckedSilent(connect);
  connectText_ = OnOffText(connect);
}

// Builds the callbacks that a flow may call from its own thread. Each copies its arguments into
// the posted step, because the references it was given may be gone by the time the UI loop runs
// that step. app_.ui must be set before this is called, since the pointer is captured now.
WindowSink MainWindow::Sink() {
  UiLoop* ui = app_.ui;
  WindowSink s;
  s.showProcessing = [this, ui](const std::string& m) { ui->Post([this, m] { ShowProcessing(m); }); };
  s.hideProcessing = [this, ui] { ui->Post([this] { HideProcessing(); }); };
  s.showError = [this, ui](const std::string& t) { ui->Post([this, t] { ShowError(t); }); };
  s.showProfileDialog = [this, ui](const std::string& m) { ui->Post([this, m] { ShowProfileDialog(m); }); };
  s.showInfo = [this, ui](const std::string& title, const std::string& t) {
    ui->Post([this, title, t] { ShowInfo(title, t); });
  };
  // Moves only the switch and its text; app_.connectOn keeps its value. toggleLoaded goes through
  // SetToggleState and updates the app's flags as well.
  s.setConnectSilent = [this, ui](bool on) {
    ui->Post([this, on] {
      connect_.SetCheckedSilent(on);
      connectText_ = OnOffText(on);
    });
  };
  s.profilesLoaded = [this, ui](const ProfileSelection& p) { ui->Post([this, p] { SetProfiles(p); }); };
  s.toggleLoaded = [this, ui](const ServiceToggleState& st) {
    ui->Post([this, st] { SetToggleState(st.enable, st.enableOnBoot); });
  };
  return s;
}

// The order of the steps carries meaning: claims come before the widgets they shut out, and what
// should lie on top is drawn last.
void MainWindow::Draw() {
  UiLoop& ui = *app_.ui;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  InputFrame in = ui.Input();
  const float width = ImGui::GetIO().DisplaySize.x;
  // modalShown is optional; when it is unset, only the window's own dialogs, the processing
  // overlay and the device dialog block input.
  const bool blocked = !dialogs_.empty() || app_.processing.visible || deviceAuth_.DialogOpen() ||
                       (modalShown && modalShown());
  // A dialog or the processing overlay takes every click below it.
  if (blocked) in.Claim(Rect{0, 0, width, ImGui::GetIO().DisplaySize.y}, 1);

  // Header: the indicator on the left, the version on the right.
  const Rect statusAt{kPad, kPad, 200, kHeaderH - kPad};
  status_.Draw(dl, statusAt);
  // Repeats the indicator's layout from the same sizes, because the rectangles are needed outside
  // it: the node details start just right of the status text.
  const auto l = StatusIndicator::Place(Vec2{statusAt.w, statusAt.h}, Measure(status_.prefix()),
                                        Measure(status_.status()), Measure(""));
  const Rect dot = l.dot.At(Vec2{statusAt.x, statusAt.y});
  ui.Item("dot", status_.status(), dot.x, dot.y, dot.w, dot.h, ColorOf(status_.color()), true);
  const Rect st = l.status.At(Vec2{statusAt.x, statusAt.y});
  ui.Item("label", status_.status(), st.x, st.y, st.w, st.h, IM_COL32_WHITE, true);
  DrawNodeInfo(in, st.x + st.w + kPad, statusAt.y, statusAt.h);
  const std::string version = fmt::format("v{}", kAppVersion);
  const Vec2 vs = Measure(version);
  // Right-aligned from its measured width, so a longer version grows to the left.
  const ImVec2 vAt(width - kPad - vs.x, kPad + (kHeaderH - kPad - vs.y) / 2);
  dl->AddText(vAt, ImGui::GetColorU32(ImGuiCol_Text), version.c_str());
  ui.Item("label", version, vAt.x, vAt.y, vs.x, vs.y, IM_COL32_WHITE, true);

  // Toggle bar.
  const Rect bar{kPad, kHeaderH + kPad, width - 2 * kPad, kBarH};
  dl->AddRectFilled(ImVec2(bar.x, bar.y), ImVec2(bar.x + bar.w, bar.y + bar.h), kBarColor);
  ui.Item("bar", "", bar.x, bar.y, bar.w, bar.h, kBarColor, true);
  float x = bar.x + kPad;
  const std::string connectLabel = "Connect:";
  const Vec2 cs = Measure(connectLabel);
  dl->AddText(ImVec2(x, bar.y + (bar.h - cs.y) / 2), IM_COL32_WHITE, connectLabel.c_str());
  ui.Item("label", connectLabel, x, bar.y + (bar.h - cs.y) / 2, cs.x, cs.y, IM_COL32_WHITE, true);
  x += cs.x + kPad;
  const Rect sw{x, bar.y, ToggleSwitch::kTrackW, bar.h};
  connect_.Draw(dl, in, sw);
  // Worked out after Draw has had the input, from the state the switch has by then.
  const auto swl = ToggleSwitch::Place(Vec2{sw.w, sw.h}, connect_.Checked());
  const Rect thumb = swl.thumb.At(Vec2{sw.x, sw.y});
  ui.Item("switch", connect_.Checked() ? "on" : "off", thumb.x, thumb.y, thumb.w, thumb.h, IM_COL32_WHITE, true);
  x += sw.w + kPad;
  const Vec2 ts = Measure(connectText_);
  dl->AddText(ImVec2(x, bar.y + (bar.h - ts.y) / 2), IM_COL32_WHITE, connectText_.c_str());
  ui.Item("label", connectText_, x, bar.y + (bar.h - ts.y) / 2, ts.x, ts.y, IM_COL32_WHITE, true);

  // The right group: the profile group, then the NAT Type Detect, Device Auth and
  // Settings buttons.
  const float buttonsW = 3 * (TooltipIconButton::kMin + kPad);
  // 140 must equal kComboW in DrawProfileSelector, and the three kPad are the gaps after the
  // label, the combo box and the switch button. If the two functions disagree, the group overlaps
  // the buttons or leaves a hole.
  const float profileW = Measure("Profile:").x + 140 + TooltipIconButton::kMin + 3 * kPad;
  DrawProfileSelector(in, bar.x + bar.w - kPad - buttonsW - profileW, bar.y, bar.h, blocked);
  // The two kPad cancel, so the buttons start buttonsW from the bar's right edge and the last one
  // ends kPad before it.
  float bx = bar.x + bar.w - kPad - buttonsW + kPad;
  // Device Auth draws its own face, which follows the device-authorisation state.
  const std::pair<TooltipIconButton*, const char*> buttons[] = {
      {&natDetect_, "NAT Type Detect"}, {nullptr, "Device Auth"}, {&settings_, "Settings"}};
  // A null pointer stands for Device Auth, which is drawn through deviceAuth_ but takes the same
  // place and spacing as the others.
  for (const auto& [button, name] : buttons) {
    const Rect r{bx, bar.y, TooltipIconButton::kMin, bar.h};
    if (button) {
      button->Draw(dl, in, r);
    } else {
      deviceAuth_.DrawButton(dl, in, r);
    }
    ui.Item("button", name, r.x, r.y, r.w, r.h, IM_COL32_WHITE, !blocked);
    bx += TooltipIconButton::kMin + kPad;
  }

  // Neighbors section: its title over a separator, then the table.
  const float top = bar.y + bar.h + kPad;
  ImFont* bold = ui.fonts().bold ? ui.fonts().bold : ImGui::GetFont();
  const char* title = "Neighbors";
  const ImVec2 tsz = bold->CalcTextSizeA(bold->FontSize, FLT_MAX, 0, title);
  dl->AddText(bold, bold->FontSize, ImVec2(kPad * 2, top + 4), IM_COL32_WHITE, title);
  ui.Item("label", title, kPad * 2, top + 4, tsz.x, tsz.y, IM_COL32_WHITE, true);
  const float sepY = top + 4 + tsz.y + 6;
  dl->AddLine(ImVec2(kPad, sepY), ImVec2(width - kPad, sepY), IM_COL32(70, 70, 70, 255), 1);
  // Takes the rest of the window: from 4 pixels below the separator down to kPad above the bottom
  // edge.
  const Rect section{kPad, sepY + 4, width - 2 * kPad, ImGui::GetIO().DisplaySize.y - sepY - 4 - kPad};
  // The overlay covers only this section: the header and the bar stay usable.
  disabled_.Claim(in, section);
  // Runs between the overlay's claim and its drawing: the claim must come before the cells look
  // for taps, and the overlay must be painted after them to cover them.
  DrawNeighbours(in, section);
  disabled_.Draw(in, section, [this](Rect r) {
    if (disabledOverlayContent) disabledOverlayContent(r);
  });

  // The verification dialog waits under the shared ones.
  if (dialogs_.empty()) {
    deviceAuth_.DrawDialog(in);
    if (drawModal) drawModal(in);
  }
  // Drawn last, so the shared dialogs lie above everything else in the window.
  DrawDialogs();
}

// Draws the table inside a scrolling child window, placing each cell by hand. Row 0 is the header
// and counts in `rows`. Cell content comes from CellAt on every frame; only the status cells keep
// objects between frames.
void MainWindow::DrawNeighbours(InputFrame& in, Rect area) {
  UiLoop& ui = *app_.ui;
  const StatusData& data = app_.currentStatusData;  // replaced only on this thread
  tableLayout_.Layout(Vec2{area.w, area.h});
  const int rows = TableRows(data);
  float tableW = 0;
  for (float w : columns_.widths) tableW += w;
  // Two status cells per row, kept in one list. A change in the row count rebuilds them all, so a
  // cell's state does not survive it; otherwise the same objects are reused.
  if (dotCells_.size() != 2 * static_cast<std::size_t>(rows)) {
    dotCells_.clear();
    dotCells_.reserve(2 * static_cast<std::size_t>(rows));
    for (int i = 0; i < 2 * rows; ++i) dotCells_.push_back(DotCell{TableStatusCell(host_, "", kUnknownGrey), {}});
  }
  ImGui::SetCursorScreenPos(ImVec2(area.x, area.y));
  ImGui::BeginChild("##neighbours", ImVec2(area.w, area.h), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();  // moves with the scroll
  const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
  const Rect visible{wp.x, wp.y, ws.x, ws.y};
  ImFont* bold = ui.fonts().bold ? ui.fonts().bold : ImGui::GetFont();
  ImFont* oblique = ui.fonts().oblique ? ui.fonts().oblique : ImGui::GetFont();
  ImFont* regular = ImGui::GetFont();
  // Only the rows in sight are drawn, so a long table costs what a short one does.
  const int first = std::max(0, static_cast<int>((visible.y - origin.y) / kRowH));
  // origin.y moves up as the table scrolls. With the view starting at 100, 280 high, and origin.y
  // at 16, first is 84 / 28 = 3 and last is 364 / 28 = 13. Rounding down keeps a row that is
  // partly in sight. With no rows, last is -1 and nothing is drawn.
  const int last = std::min(rows - 1, static_cast<int>((visible.y + visible.h - origin.y) / kRowH));
  for (int row = first; row <= last; ++row) {
    float x = origin.x;
    const float y = origin.y + row * kRowH;
    if (row == 0) dl->AddRectFilled(ImVec2(x, y), ImVec2(x + tableW, y + kRowH), IM_COL32(48, 48, 48, 255));
    for (int col = 0; col < kTableColumns; ++col) {
      const float w = columns_.widths[col];
      const Rect cellRect{x, y, w, kRowH};
      x += w;
      const TableCell c = CellAt(data, row, col);
      // The part of the cell in sight takes the taps.
      const float cx0 = std::max(cellRect.x, visible.x), cy0 = std::max(cellRect.y, visible.y);
      const float cx1 = std::min(cellRect.x + w, visible.x + visible.w);
      const float cy1 = std::min(cellRect.y + kRowH, visible.y + visible.h);
      // A cell wholly out of sight would have a negative size; clamped to zero, it is passed over
      // by the tap test below. A cell from y 90 to 118 in a view starting at 100 keeps a tap area
      // 18 high.
      const Rect seen{cx0, cy0, std::max(0.0f, cx1 - cx0), std::max(0.0f, cy1 - cy0)};
      if (c.statusCell) {
        // Column 3 takes the odd slot of its row and the other status column the even one: row 2
        // uses slots 4 and 5.
        DotCell& d = dotCells_[2 * static_cast<std::size_t>(row) + (col == 3 ? 1 : 0)];
        // The setters run only when the content differs from what was last applied, so an
        // unchanged cell is left alone from frame to frame.
        if (!(d.applied == c)) {
          d.cell.SetColor(c.dot);
          d.cell.SetText(c.text);
          d.cell.SetTooltipText(c.tooltip);
          d.applied = c;
        }
        d.cell.Draw(dl, in, cellRect);
        const auto l = TableStatusCell::Place(Vec2{w, kRowH}, Measure(c.text), Vec2{}, c.text.empty());
        const Rect dot = l.dot.At(Vec2{cellRect.x, cellRect.y});
        ui.Item("cell-dot", c.text.empty() ? c.tooltip : c.text, dot.x, dot.y, dot.w, dot.h, ColorOf(c.dot), true);
      } else {
        ImFont* font = c.bold ? bold : c.italic ? oblique : regular;
        // Shortened in a copy: c.text stays whole for the Item call below.
        std::string text = c.text;
        auto size = [&](const std::string& t) { return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, t.c_str()); };
        // Too wide: cut short with an ellipsis.
        if (size(text).x > w - 8) {
          while (!text.empty() && size(text + "...").x > w - 8) text.pop_back();
          // The loop measured the text with the dots included, so the result fits in w - 8, which
          // leaves at least 4 pixels on each side. In a column too narrow for that, only the dots
          // remain.
          text += "...";
        }
        const ImVec2 ts = size(text);
        const ImVec2 at(cellRect.x + (w - ts.x) / 2, y + (kRowH - ts.y) / 2);
        dl->AddText(font, font->FontSize, at, IM_COL32_WHITE, text.c_str());
        ui.Item("cell", c.text, cellRect.x, cellRect.y, w, kRowH, IM_COL32_WHITE, true);
      }
      // A tap copies the Device, IP Address and OS values; no cell stays selected.
      if (seen.w > 0 && seen.h > 0 && in.Tapped(seen)) {
        // SelectionCopy decides whether a cell can be copied; an empty result leaves the tap
        // without effect.
        if (auto copy = SelectionCopy(data, row, col)) ShowInfoAndCopy(copy->title, copy->value);
      }
    }
  }
  // The rows were painted straight into the draw list, which tells ImGui nothing about their
  // extent. A dummy item of the full table size sets the scroll range: 1000 rows make it 28000
  // high even though few are drawn.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(tableW, rows * kRowH));
  // ImGui requires EndChild after every BeginChild, whatever BeginChild returned, so there must be
  // no early return between them.
  ImGui::EndChild();
}

// Sets the indicator and the overlay together, so the table is covered exactly while the service
// is reported as not running.
void MainWindow::PaintRunning(bool running) {
  if (running) {
    status_.SetColor(kDirectGreen);
    status_.SetText("Service: ", "Running", "");
  } else {
    status_.SetColor(kOfflineRed);
    status_.SetText("Service: ", "Not Running", "");
  }
  disabled_.shown = !running;
}

void MainWindow::RenderReading(const StatusReading& r) {
  // Being offline wins over the text, so a reading that says "Idle" but is not online still shows
  // red.
  status_.SetColor(!r.online ? kOfflineRed : r.text == "Idle" ? kIdleBlue : kDirectGreen);
  status_.SetText("", r.online ? r.text : "Offline", "");
  if (app_.trayMenu) {
    // The tray gets the reading's own text even when offline, where the window says "Offline". It
    // has two icons here, so an idle but online reading shows green.
    app_.trayMenu->SetStatusItem(r.text, r.online ? TrayMenu::StatusIcon::Green : TrayMenu::StatusIcon::Red);
  }
}

// Changes the indicator alone; the overlay and the tray keep their last state.
void MainWindow::ShowConnecting() {
  status_.SetColor(kUnknownGrey);
  status_.SetText("", "Connecting...", "");
}

// Looks like an offline reading in RenderReading, but leaves the tray menu as it was.
void MainWindow::ShowOffline() {
  status_.SetColor(kOfflineRed);
  status_.SetText("", "Offline", "");
}

// Must run on the UI thread: the drawing code reads this record there without the lock and holds
// references to it during a frame. The lock is for readers that take it, such as CopyValue.
void MainWindow::SetStatusData(const StatusData& data) {
  std::lock_guard lock(app_.statusDataMutex);
  app_.currentStatusData = data;
}

// The status counterpart of Sink: each callback copies what it was given and posts the change to
// the UI loop, so steps posted by one thread need no locking of the window's members.
StatusView MainWindow::StatusViewOn() {
  UiLoop* ui = app_.ui;
  StatusView v;
  v.paintRunning = [this, ui](bool running) { ui->Post([this, running] { PaintRunning(running); }); };
  v.renderReading = [this, ui](const StatusReading& r) { ui->Post([this, r] { RenderReading(r); }); };
  v.showConnecting = [this, ui] { ui->Post([this] { ShowConnecting(); }); };
  v.showOffline = [this, ui] { ui->Post([this] { ShowOffline(); }); };
  // The record is handed over whole and replaced in the step that redraws.
  v.statusData = [this, ui](const StatusData& d) {
    // The record is copied once, before Post, so the caller may change its own afterwards. Copies
    // of the posted step then share that one record through the pointer.
    ui->Post([this, d = std::make_shared<const StatusData>(d)] { SetStatusData(*d); });
  };
  return v;
}

}  // namespace vantle::gui
