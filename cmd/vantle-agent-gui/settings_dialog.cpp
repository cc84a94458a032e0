/*
 * Shows the modal settings dialog with its Settings and Profile tabs, and supplies the shade drawn
 * over a table while the daemon cannot be used. Open gathers the values on a worker thread and
 * posts them to the UI loop, where Build installs them as state_; Draw then renders that State
 * each frame and acts on taps. Settings edits stay in the State until Save, while profile actions
 * go to the daemon at once. Their results return through PostIfOpen, which drops them if that
 * State is no longer the open one. Resetting state_ is what closes the dialog.
 */
#include "cmd/vantle-agent-gui/settings_dialog.h"

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <thread>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/fonts.h"
#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/main_window.h"
#include "cmd/vantle-agent-gui/settings_flows.h"
#include "cmd/vantle-agent-gui/theme.h"
#include "cmd/vantle-agent-gui/ui_loop.h"

namespace vantle::gui {

namespace {

constexpr float kPad = 8;
constexpr float kTabH = 30;
constexpr float kTabW = 104;
constexpr float kRowH = 30;
constexpr float kBarH = 30;
constexpr float kLabelW = 190;
constexpr float kIconButton = 32;
constexpr ImU32 kOverlayShade = IM_COL32(0, 0, 0, 200);

// Looks the role up in the dark variant whatever the desktop uses, so the dialog's hard-coded
// greys and white text keep their contrast.
ImU32 Col(ColorRole role) {
  const Rgba c = AppTheme().Color(role, Variant::Dark);
  return IM_COL32(c.r, c.g, c.b, c.a);
}

// Widens the GL name to pointer size before the cast, since ImTextureID is used here as a pointer
// and an unsigned may be narrower.
ImTextureID Tex(unsigned t) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(t)); }

// Measures without a width limit or wrapping, so only line breaks in the text itself make it
// taller than one line. Text drawn wrapped must be measured separately with its wrap width, as the
// status line does.
Vec2 TextSizeIn(ImFont* font, const std::string& s) {
  const ImVec2 v = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.c_str());
  return Vec2{v.x, v.y};
}

// An emphasis other than Danger or Success, Unchanged included, is drawn white.
ImU32 EmphasisColor(Emphasis e) {
  switch (e) {
    case Emphasis::Danger:
      return Col(ColorRole::Error);
    case Emphasis::Success:
      return Col(ColorRole::Success);
    default:
      return IM_COL32_WHITE;
  }
}

}  // namespace

// Everything one opening of the dialog holds. The dialog owns it through state_, and requests
// started from it keep only a weak_ptr, so a late answer cannot revive a closed dialog or write
// into a newer one.
struct SettingsDialog::State {
  // Numbered by Build and made part of the pop-up's ImGui name, so each opening is a new pop-up to
  // ImGui.
  int id = 0;
  int tab = 0;  // 0 Settings, 1 Profile
  // Settings tab.
  std::string provisionKey, hostName;
  bool checkForUpdate = true, intranetMode = false, connectOnBoot = false;
  // The boot setting as first shown. Save passes it along with the box's present value, so the two
  // can be compared.
  bool bootAtOpen = false;
  // False once the control plane is known to be provisioned; a failed query leaves the row
  // visible.
  bool keyRowShown = true;
  int focus = -1;  // the field a tap asked the keyboard for, taken on the next frame
  // Profile tab.
  std::vector<std::string> profileNames;
  // Text for display as well as a name: "None" stands here when the profile list has no current
  // entry.
  std::string currentProfileName = "None";
  // An index into profileNames, or -1 for no choice. Read it through SelectedName, which checks
  // the range.
  int selected = -1;
  bool selectOpen = false;
  std::string newProfileName;
  ProfileMessage status;
  // Having a value is what keeps the confirmation on screen. The name is fixed when Delete is
  // tapped, so a list refreshed meanwhile cannot change which profile is deleted.
  std::optional<std::string> confirmDelete;  // the profile the confirmation asks about
  // Raised for each confirmation, so that each one is a new pop-up to ImGui, as with id.
  int confirmId = 0;
};

namespace {

// The list of a profile read into the tab's selector.
void TakeProfiles(SettingsDialog::State& s, const std::vector<ProfileInfo>& profiles) {
  // Names, current profile and selected index are replaced together, because the index only has
  // meaning for the list it came with. The open list is closed for the same reason: its rows may
  // have moved under the pointer.
  const ProfileSelection sel = SelectProfiles(profiles);
  s.profileNames = sel.names;
  s.currentProfileName = sel.current.empty() ? "None" : sel.current;
  s.selected = sel.selected;
  s.selectOpen = false;
}

// An index of -1 or one past the end gives an empty name, which the Profile tab shows as "(Select
// one)" and the action methods hand to their refusal checks.
std::string SelectedName(const SettingsDialog::State& s) {
  return s.selected >= 0 && s.selected < static_cast<int>(s.profileNames.size()) ? s.profileNames[s.selected] : "";
}

}  // namespace

// The textures are uploaded here and freed in the destructor, so both must run with the GL context
// current.
SettingsDialog::SettingsDialog(ConfigApp& app, MainWindow& window, ConfigIO& config)
    : app_(app), window_(window), config_(config) {
  const StartupIcons& icons = MakeStartupIcons();
  gear_ = UploadTexture(icons.gear.image);
  profile_ = UploadTexture(icons.profile.image);
  switch_ = UploadTexture(icons.switchIcon.image);
  trash_ = UploadTexture(icons.trash.image);
  plus_ = UploadTexture(icons.plus.image);
}

SettingsDialog::~SettingsDialog() {
  for (unsigned t : {gear_, profile_, switch_, trash_, plus_}) glDeleteTextures(1, &t);
}

// Runs the job on the UI loop, and only if the State it was meant for is still the one shown. The
// lock alone would not do: another holder can keep a State alive briefly after the dialog has
// dropped it, hence the comparison with state_.
void SettingsDialog::PostIfOpen(const std::weak_ptr<State>& state, std::function<void(State&)> job) {
  app_.ui->Post([this, state, job = std::move(job)] {
    auto s = state.lock();
    if (s && s == state_) job(*s);
  });
}

void SettingsDialog::Open() {
  // gathering_ covers the time between the tap and Build, when state_ is still empty; without it a
  // second tap would start a second worker and replace the first State.
  if (gathering_ || state_) return;
  gathering_ = true;
  ConfigApp* app = &app_;
  ConfigIO* config = &config_;
  // Read before the worker starts, and used as the box's value if the daemon cannot report its own
  // boot setting.
  const bool bootFallback = app_.connectOnBoot.load();
  // The daemon and control-plane queries may take time, so they run off the UI thread. The State
  // is filled here while no other thread can see it and then handed over whole by Post.
  std::thread([this, app, config, bootFallback] {
    (void)config->LoadConfigSilent();
    // Without a requests object both reads become errors, so one path below handles a missing
    // daemon and a failed call alike.
    auto toggle = app->requests ? app->requests->GetServiceToggle() : util::Error::New("no daemon requests");
    auto profiles = app->requests ? app->requests->GetProfiles() : util::Error::New("no daemon requests");
    auto provisioned = config->GetControlPlaneProvisionStatus();
    auto s = std::make_shared<State>();
    const ConfigCopy copy = config->Copy();
    s->hostName = copy.hostName;
    s->checkForUpdate = !copy.disableCheckUpdate;
    s->intranetMode = copy.enableIntranetMode;
    s->connectOnBoot = toggle ? toggle->enableOnBoot : bootFallback;
    s->bootAtOpen = s->connectOnBoot;
    // Hidden only when the query succeeds and answers true. An error counts as not provisioned, so
    // the user can still enter a key.
    s->keyRowShown = !(provisioned && *provisioned);
    if (profiles) TakeProfiles(*s, *profiles);
    app->ui->Post([this, s] { Build(s); });
  }).detach();
}

// Runs on the UI loop as the last step of Open. Clearing gathering_ here lets the dialog be opened
// again once this State has been closed.
void SettingsDialog::Build(std::shared_ptr<State> state) {
  gathering_ = false;
  state->id = ++opened_;
  state_ = std::move(state);
}

void SettingsDialog::SelectTab(State& s, int tab) {
  // A tap on the tab already shown must not close its list, drop a pending focus request or start
  // another query.
  if (s.tab == tab) return;
  s.tab = tab;
  s.selectOpen = false;
  // Field indexes are shared by both tabs, so a request left over from one tab would otherwise
  // wait until that field is drawn again and then take the keyboard unasked.
  s.focus = -1;
  if (tab == 0) RefreshProvisionKeyVisibility();
}

// Asks again on each return to the Settings tab, since provisioning may have finished while the
// Profile tab was shown. The row keeps its old state until the answer arrives.
void SettingsDialog::RefreshProvisionKeyVisibility() {
  ConfigIO* config = &config_;
  std::weak_ptr<State> weak = state_;
  std::thread([this, config, weak] {
    auto provisioned = config->GetControlPlaneProvisionStatus();
    const bool shown = !(provisioned && *provisioned);
    PostIfOpen(weak, [shown](State& s) {
      s.keyRowShown = shown;
      // A hidden key would still be part of the form Save sends, so text typed before the row
      // vanished is dropped with it.
      if (!shown) s.provisionKey.clear();
    });
  }).detach();
}

void SettingsDialog::Save(State& s) {
  // The form is laid over a copy of the configuration taken now, not over the one read when the
  // dialog opened. The boot box is not in the form; it goes to RunSettingsSave separately.
  config_.SetCopy(WithSettingsForm(config_.Copy(), SettingsForm{s.provisionKey, s.hostName, s.checkForUpdate,
                                                                s.intranetMode}));
  // Taken by value because the worker outlives the State. `s` itself remains valid after the reset
  // below only because Draw holds its own shared_ptr to it.
  const bool bootAtOpen = s.bootAtOpen, bootBox = s.connectOnBoot;
  state_.reset();
  window_.ShowProcessing("Saving configuration...");
  ConfigApp* app = &app_;
  ConfigIO* config = &config_;
  WindowSink sink = window_.Sink();
  // Captures neither the dialog nor its State: the dialog is already closed, and progress is
  // reported to the main window through the sink.
  std::thread([app, config, sink, bootAtOpen, bootBox] {
    if (app->requests) RunSettingsSave(*config, *app->requests, bootAtOpen, bootBox, sink);
  }).detach();
}

// Runs one request on a worker, posts its outcome to the status line, and after a success reads
// the profiles again. The message is posted before the new list, and a failed request leaves the
// list and the typed name as they were, so the user can correct it.
void SettingsDialog::RunProfileRequest(ProfileAction action, std::string name, std::function<util::Status()> request) {
  std::weak_ptr<State> weak = state_;
  std::thread([this, weak, action, name = std::move(name), request = std::move(request)] {
    const util::Status outcome = request();
    const ProfileMessage message = ProfileOutcomeMessage(action, name, outcome);
    PostIfOpen(weak, [message, action, ok = outcome.ok()](State& s) {
      s.status = message;
      if (ok && action == ProfileAction::Create) s.newProfileName.clear();
    });
    if (outcome.ok()) RefreshProfileUI(weak);
  }).detach();
}

// Called on RunProfileRequest's worker, so GetProfiles may block here; the State is touched only
// through PostIfOpen.
void SettingsDialog::RefreshProfileUI(const std::weak_ptr<State>& state) {
  if (!app_.requests) return;
  auto profiles = app_.requests->GetProfiles();
  // A failed read or an empty list changes nothing.
  if (profiles && !profiles->empty()) {
    PostIfOpen(state, [list = *profiles](State& s) { TakeProfiles(s, list); });
  }
  // The header's selector follows even when the dialog has closed meanwhile.
  if (app_.refreshProfiles) app_.refreshProfiles();
}

namespace {

// A started request keeps the emphasis of the message before it.
void ShowProfileMessage(SettingsDialog::State& s, const ProfileMessage& m) {
  // Read before the assignment overwrites it. After a Danger message, one marked Unchanged is
  // therefore still drawn in the Error colour.
  const Emphasis keep = s.status.emphasis;
  s.status = m;
  if (m.emphasis == Emphasis::Unchanged) s.status.emphasis = keep;
}

}  // namespace

// A refusal is shown in the status line and nothing is sent. Otherwise the started message appears
// at once and RunProfileRequest later replaces it with the outcome.
void SettingsDialog::UseProfile(State& s) {
  const std::string name = SelectedName(s);
  if (auto refusal = ProfileUseRefusal(name, s.currentProfileName)) return ShowProfileMessage(s, *refusal);
  ShowProfileMessage(s, ProfileStartedMessage(ProfileAction::Use));
  DaemonRequests* requests = app_.requests;
  RunProfileRequest(ProfileAction::Use, name, [requests, name] { return requests->UseProfile(name); });
}

// Sends nothing itself. It only records the name, which makes Draw show the confirmation; the
// request leaves from DrawDeleteConfirm after a tap on Yes.
void SettingsDialog::DeleteProfile(State& s) {
  const std::string name = SelectedName(s);
  if (auto refusal = ProfileDeleteRefusal(name, s.currentProfileName)) return ShowProfileMessage(s, *refusal);
  s.confirmDelete = name;
  ++s.confirmId;
}

void SettingsDialog::CreateProfile(State& s) {
  if (auto refusal = ProfileCreateRefusal(s.newProfileName)) return ShowProfileMessage(s, *refusal);
  // The refusal check sees the text as typed, but the daemon gets the trimmed name, and the
  // outcome message uses that trimmed name too.
  const std::string name = TrimProfileName(s.newProfileName);
  ShowProfileMessage(s, ProfileStartedMessage(ProfileAction::Create));
  DaemonRequests* requests = app_.requests;
  RunProfileRequest(ProfileAction::Create, name, [requests, name] { return requests->CreateProfile(name); });
}

void SettingsDialog::Draw(InputFrame& in) {
  if (!state_) return;
  std::shared_ptr<State> keep = state_;  // a button below may close the dialog
  State& s = *keep;
  UiLoop& ui = *app_.ui;
  // The "##" keeps the name out of sight while ImGui still uses it as the identifier.
  const std::string id = fmt::format("##settings{}", s.id);
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(kSettingsW, kSettingsH), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool open = ImGui::BeginPopupModal(id.c_str(), nullptr,
                                           ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                               ImGuiWindowFlags_NoSavedSettings);
  // The zero padding is needed only while the window begins. Popping it here, before the early
  // return, keeps the style stack balanced and gives the nested confirmation its normal padding.
  ImGui::PopStyleVar();
  // ImGui wants EndPopup only after a Begin that returned true.
  if (!open) return;
  // Nothing is tapped on the frame that only places the pop-up, nor under the delete
  // confirmation.
  InputFrame none;
  const bool appearing = ImGui::IsWindowAppearing();
  // Chosen once, before anything is drawn. If Delete is tapped in this frame the rest of the
  // dialog still has the real input, and the switch to the empty one comes on the next frame.
  InputFrame& input = appearing || s.confirmDelete ? none : in;
  const int below = input.layer;
  input.layer = 2;
  const ImVec2 wp = ImGui::GetWindowPos();
  const Rect box{wp.x, wp.y, kSettingsW, kSettingsH};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(box.x, box.y), ImVec2(box.x + box.w, box.y + box.h), Col(ColorRole::OverlayBackground), 8);
  if (!appearing) ui.Item("settings-dialog", "Settings", box.x, box.y, box.w, box.h, IM_COL32_WHITE, true);

  DrawTabs(input, s, Rect{box.x + kPad, box.y + kPad, box.w - 2 * kPad, kTabH});
  // The height taken off is 24 + 30 + 30 + 16 = 100 pixels. The body starts 46 below the top and
  // so ends 54 above the bottom edge, 12 above the separator, which lies at 8 + 30 + 4 = 42.
  const Rect body{box.x + 2 * kPad, box.y + kPad + kTabH + kPad, box.w - 4 * kPad,
                  box.h - 3 * kPad - kTabH - kBarH - 2 * kPad};
  if (s.tab == 0) {
    DrawSettingsTab(input, s, body);
  } else {
    DrawProfileTab(input, s, body);
  }
  const float sepY = box.y + box.h - kPad - kBarH - kPad / 2;
  dl->AddLine(ImVec2(box.x + kPad, sepY), ImVec2(box.x + box.w - kPad, sepY), Col(ColorRole::Separator));
  const bool closed = DrawButtonBar(input, s, Rect{box.x + kPad, box.y + box.h - kPad - kBarH, box.w - 2 * kPad, kBarH});
  // Drawn inside the dialog's own pop-up so that ImGui stacks it on top. It gets the real input
  // while the dialog beneath has the empty one, and it is skipped once the button bar has closed
  // the dialog.
  if (!closed && s.confirmDelete) DrawDeleteConfirm(appearing ? none : in, s);
  // Has to come before EndPopup, as ImGui closes the pop-up that is currently being built.
  if (closed || !state_) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  input.layer = below;
}

void SettingsDialog::DrawTabs(InputFrame& in, State& s, Rect area) {
  UiLoop& ui = *app_.ui;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::pair<const char*, unsigned> tabs[] = {{"Settings", gear_}, {"Profile", profile_}};
  for (int i = 0; i < 2; ++i) {
    const Rect r{area.x + i * (kTabW + 4), area.y, kTabW, area.h};
    const bool selected = s.tab == i;
    if (selected) {
      dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), IM_COL32(60, 60, 60, 255), 4);
      dl->AddLine(ImVec2(r.x, r.y + r.h - 1), ImVec2(r.x + r.w, r.y + r.h - 1), Col(ColorRole::Primary), 2);
    }
    constexpr float kIcon = 18;
    dl->AddImage(Tex(tabs[i].second), ImVec2(r.x + 8, r.y + (r.h - kIcon) / 2),
                 ImVec2(r.x + 8 + kIcon, r.y + (r.h + kIcon) / 2));
    const Vec2 ts = TextSizeIn(ImGui::GetFont(), tabs[i].first);
    dl->AddText(ImVec2(r.x + 8 + kIcon + 6, r.y + (r.h - ts.y) / 2), IM_COL32_WHITE, tabs[i].first);
    ui.Item("settings-tab", tabs[i].first, r.x, r.y, r.w, r.h, selected ? Col(ColorRole::Primary) : IM_COL32_WHITE, true);
    // Tested after the tab is drawn, so the new highlight appears on the next frame, while the
    // body, drawn later in this one, already follows the new tab.
    if (in.Tapped(r)) SelectTab(s, i);
  }
}

namespace {

// A text field through ImGui's input, placed at `r`; a tap on it asks for the keyboard on
// the next frame, so a quick click is never lost. The dump shows whether it has the
// keyboard.
void Field(UiLoop& ui, InputFrame& in, SettingsDialog::State& s, int index, const char* name, const char* hint,
           std::string* text, ImGuiInputTextFlags flags, Rect r) {
  // ImGui sets the input's height from the font, so it is centred in the row here; the tap area
  // below uses the rectangle ImGui really gave it.
  ImGui::SetCursorScreenPos(ImVec2(r.x, r.y + (r.h - ImGui::GetFrameHeight()) / 2));
  ImGui::SetNextItemWidth(r.w);
  // Applies to the next widget submitted, so it must stand directly before the input. The request
  // is cleared as it is used; otherwise the field would seize the keyboard on every frame.
  if (s.focus == index) {
    ImGui::SetKeyboardFocusHere();
    s.focus = -1;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::InputTextWithHint(fmt::format("##field{}", index).c_str(), hint, text, flags);
  ImGui::PopStyleVar();
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  const bool active = ImGui::IsItemActive();
  ui.Item("settings-field", name, a.x, a.y, b.x - a.x, b.y - a.y, active ? IM_COL32_WHITE : IM_COL32(128, 128, 128, 255),
          active);
  // What a plain field holds, for the tests; never a masked one's text.
  if (!(flags & ImGuiInputTextFlags_Password)) {
    ui.Item("settings-text", *text, a.x, a.y, b.x - a.x, b.y - a.y, IM_COL32_WHITE, true);
  }
  // A field that already has the keyboard does not ask for it again, which leaves taps inside it
  // to ImGui's own text editing.
  if (in.Tapped(Rect{a.x, a.y, b.x - a.x, b.y - a.y}) && !active) s.focus = index;
}

// A check box without text of its own, toggled by the window's ordered taps.
void Check(UiLoop& ui, InputFrame& in, const char* name, bool* value, Rect r) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  constexpr float kBox = 18;
  const Rect b{r.x, r.y + (r.h - kBox) / 2, kBox, kBox};
  // The tap area reaches 4 pixels beyond the box on each side, 26 by 26 for a box of 18. Toggling
  // before the drawing lets the new state show in the same frame.
  if (in.Tapped(Rect{b.x - 4, b.y - 4, b.w + 8, b.h + 8})) *value = !*value;
  dl->AddRectFilled(ImVec2(b.x, b.y), ImVec2(b.x + b.w, b.y + b.h),
                    *value ? Col(ColorRole::Primary) : Col(ColorRole::InputBackground), 3);
  dl->AddRect(ImVec2(b.x, b.y), ImVec2(b.x + b.w, b.y + b.h), IM_COL32(120, 120, 120, 255), 3);
  if (*value) {
    const ImVec2 pts[] = {ImVec2(b.x + 4, b.y + 9), ImVec2(b.x + 8, b.y + 13), ImVec2(b.x + 14, b.y + 5)};
    dl->AddPolyline(pts, 3, IM_COL32_WHITE, 0, 2);
  }
  ui.Item("settings-check", fmt::format("{}: {}", name, *value ? "on" : "off"), b.x, b.y, b.w, b.h, IM_COL32_WHITE,
          true);
}

// A push button drawn and tapped through the window's ordered taps.
bool Button(UiLoop& ui, InputFrame& in, const std::string& label, Rect r, ImU32 fill, unsigned icon = 0,
            const std::string& name = "") {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool hover = in.Over(r);
  dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), hover ? IM_COL32(90, 90, 90, 255) : fill, 4);
  // An icon takes the place of the label. Icon buttons therefore pass an empty label and give
  // their name separately, for the recorded item.
  if (icon) {
    constexpr float kIcon = 20;
    dl->AddImage(Tex(icon), ImVec2(r.x + (r.w - kIcon) / 2, r.y + (r.h - kIcon) / 2),
                 ImVec2(r.x + (r.w + kIcon) / 2, r.y + (r.h + kIcon) / 2));
  } else {
    const Vec2 ts = TextSizeIn(ImGui::GetFont(), label);
    dl->AddText(ImVec2(r.x + (r.w - ts.x) / 2, r.y + (r.h - ts.y) / 2), IM_COL32_WHITE, label.c_str());
  }
  ui.Item("settings-button", name.empty() ? label : name, r.x, r.y, r.w, r.h, fill, true);
  return in.Tapped(r);
}

void Label(UiLoop& ui, ImFont* font, const std::string& text, float x, float y, float h, ImU32 color = IM_COL32_WHITE,
           const char* kind = "settings-label") {
  const Vec2 ts = TextSizeIn(font, text);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, ImVec2(x, y + (h - ts.y) / 2), color, text.c_str());
  ui.Item(kind, text, x, y + (h - ts.y) / 2, ts.x, ts.y, color, true);
}

}  // namespace

// Every control edits the State directly and nothing reaches the configuration before Save, which
// is why Cancel can simply drop the State. Without the key row, the rows below move up by 34
// pixels.
void SettingsDialog::DrawSettingsTab(InputFrame& in, State& s, Rect area) {
  UiLoop& ui = *app_.ui;
  ImFont* font = ImGui::GetFont();
  float y = area.y;
  const float controlX = area.x + kLabelW, controlW = area.w - kLabelW;
  if (s.keyRowShown) {
    Label(ui, font, "Provision Key", area.x, y, kRowH);
    Field(ui, in, s, 0, "Provision Key", "Enter Provision Key", &s.provisionKey, ImGuiInputTextFlags_Password,
          Rect{controlX, y, controlW, kRowH});
    y += kRowH + 4;
  }
  Label(ui, font, "Host Name", area.x, y, kRowH);
  Field(ui, in, s, 1, "Host Name", "Enter Host Name", &s.hostName, 0, Rect{controlX, y, controlW, kRowH});
  y += kRowH + 4;
  const std::pair<const char*, bool*> checks[] = {{"Check for Update", &s.checkForUpdate},
                                                   {"Intranet Mode (Experimental)", &s.intranetMode},
                                                   {"Connect on Boot", &s.connectOnBoot}};
  for (const auto& [name, value] : checks) {
    Label(ui, font, name, area.x, y, kRowH);
    Check(ui, in, name, value, Rect{controlX, y, controlW, kRowH});
    y += kRowH + 4;
  }
}

void SettingsDialog::DrawProfileTab(InputFrame& in, State& s, Rect area) {
  UiLoop& ui = *app_.ui;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImFont* regular = ImGui::GetFont();
  ImFont* bold = ui.fonts().bold ? ui.fonts().bold : regular;
  float y = area.y;
  const Vec2 cs = TextSizeIn(bold, "Current Profile:");
  Label(ui, bold, "Current Profile:", area.x, y, 24);
  Label(ui, bold, s.currentProfileName, area.x + cs.x + kPad, y, 24, Col(ColorRole::Success), "settings-current");
  y += 24 + 4;
  dl->AddLine(ImVec2(area.x, y), ImVec2(area.x + area.w, y), Col(ColorRole::Separator));
  y += 4;
  Label(ui, bold, "Select Profile", area.x, y, 22);
  y += 22;
  // Leaves 72 pixels for the two buttons: 4 + 32 for Use and 4 + 32 for Delete, so the second ends
  // exactly at the right edge.
  const float fieldW = area.w - 2 * (kIconButton + 4);
  const float frameH = ImGui::GetFrameHeight();
  const Rect field{area.x, y + (kRowH - frameH) / 2, fieldW, frameH};
  const std::string name = SelectedName(s);
  const std::string preview = name.empty() ? "(Select one)" : name;
  dl->AddRectFilled(ImVec2(field.x, field.y), ImVec2(field.x + field.w, field.y + field.h),
                    Col(ColorRole::InputBackground), 4);
  const Vec2 ps = TextSizeIn(regular, preview);
  dl->AddText(ImVec2(field.x + kPad, field.y + (field.h - ps.y) / 2),
              name.empty() ? IM_COL32(128, 128, 128, 255) : IM_COL32_WHITE, preview.c_str());
  ui.Item("settings-combo", preview, field.x, field.y, field.w, field.h, IM_COL32_WHITE, true);
  // This tap and those of the three buttons are only noted while drawing. What they do is decided
  // at the end, once the open list, which may cover the buttons, has had its turn.
  const bool tappedField = in.Tapped(field);
  float bx = area.x + fieldW + 4;
  const bool use = Button(ui, in, "", Rect{bx, y, kIconButton, kRowH}, IM_COL32(50, 50, 50, 255), switch_, "Use Profile");
  bx += kIconButton + 4;
  const bool del =
      Button(ui, in, "", Rect{bx, y, kIconButton, kRowH}, IM_COL32(50, 50, 50, 255), trash_, "Delete Profile");
  y += kRowH + 4;
  dl->AddLine(ImVec2(area.x, y), ImVec2(area.x + area.w, y), Col(ColorRole::Separator));
  y += 4;
  Label(ui, bold, "Create New Profile", area.x, y, 22);
  y += 22;
  Field(ui, in, s, 2, "New Profile", "Enter profile name", &s.newProfileName, 0,
        Rect{area.x, y, area.w - kIconButton - 4, kRowH});
  const bool create = Button(ui, in, "", Rect{area.x + area.w - kIconButton, y, kIconButton, kRowH},
                             IM_COL32(50, 50, 50, 255), plus_, "Create Profile");
  y += kRowH + 6;
  if (!s.status.text.empty()) {
    // The line's leading mark gets its own item, so its drawing can be looked at.
    const std::string text = WithoutVariationSelectors(s.status.text);
    const ImU32 color = EmphasisColor(s.status.emphasis);
    dl->AddText(regular, regular->FontSize, ImVec2(area.x, y), color, text.c_str(), nullptr, area.w);
    const ImVec2 full = regular->CalcTextSizeA(regular->FontSize, FLT_MAX, area.w, text.c_str());
    ui.Item("settings-status", s.status.text, area.x, y, full.x, full.y, color, true);
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    // Length in bytes of the first UTF-8 character, from its lead byte: 0xE2, as in the warning
    // sign, gives 3 and 0xF0 gives 4. ASCII text has no mark, and an empty string reads as 0 here
    // and so has none either.
    const std::size_t markLen = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0x80) {
      const ImVec2 mark = regular->CalcTextSizeA(regular->FontSize, FLT_MAX, 0, text.c_str(), text.c_str() + markLen);
      ui.Item("settings-mark", text.substr(0, markLen), area.x, y, mark.x, mark.y, color, true);
    }
  }

  // The open selector's options over everything, taken before the buttons beneath them.
  bool optionTaken = false;
  if (s.selectOpen) {
    // The foreground list is drawn over all windows and is not clipped to the dialog, so a long
    // list can run past its lower edge.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    for (int i = 0; i < static_cast<int>(s.profileNames.size()); ++i) {
      const Rect opt{field.x, field.y + field.h + 2 + i * frameH, field.w, frameH};
      fg->AddRectFilled(ImVec2(opt.x, opt.y), ImVec2(opt.x + opt.w, opt.y + opt.h),
                        i == s.selected ? IM_COL32(28, 113, 216, 255) : IM_COL32(48, 48, 48, 255));
      const Vec2 os = TextSizeIn(regular, s.profileNames[i]);
      fg->AddText(ImVec2(opt.x + kPad, opt.y + (frameH - os.y) / 2), IM_COL32_WHITE, s.profileNames[i].c_str());
      ui.Item("settings-option", s.profileNames[i], opt.x, opt.y, opt.w, opt.h, IM_COL32_WHITE, true);
      if (in.Tapped(opt)) {
        // Choosing an option only moves the selection; the daemon hears of it when Use or Delete
        // is tapped.
        s.selected = i;
        optionTaken = true;
      }
    }
    if (optionTaken) s.selectOpen = false;
  }
  if (optionTaken) return;
  if (tappedField) {
    s.selectOpen = !s.selectOpen;
    return;
  }
  // While the list is open, button taps are ignored, even beside it. A tap on an option or on the
  // field closes it.
  if (s.selectOpen) return;
  if (use) UseProfile(s);
  if (del) DeleteProfile(s);
  if (create) CreateProfile(s);
}

bool SettingsDialog::DrawButtonBar(InputFrame& in, State& s, Rect area) {
  UiLoop& ui = *app_.ui;
  constexpr float kButtonW = 86;
  const Rect save{area.x + area.w - kButtonW, area.y, kButtonW, area.h};
  // The Profile tab has nothing to save, so Cancel moves into Save's place at the right edge.
  const Rect cancel = s.tab == 0 ? Rect{save.x - kButtonW - kPad, area.y, kButtonW, area.h} : save;
  // The two rows stand in one place; the tab picks the one shown.
  if (Button(ui, in, "Cancel", cancel, IM_COL32(60, 60, 60, 255))) {
    // The caller's shared_ptr keeps `s` alive past this point. Returning true tells Draw to close
    // the pop-up and not to draw the confirmation.
    state_.reset();
    return true;
  }
  if (s.tab == 0) {
    const Rgba primary = SaveBtnTheme(AppTheme()).Color(ColorRole::Primary, Variant::Dark);
    if (Button(ui, in, "Save", save, IM_COL32(primary.r, primary.g, primary.b, primary.a))) {
      Save(s);
      return true;
    }
  }
  return false;
}

// Call only while confirmDelete has a value, as it is read without a check. Either answer clears
// it, which ends the confirmation; Yes also starts the request.
void SettingsDialog::DrawDeleteConfirm(InputFrame& in, State& s) {
  UiLoop& ui = *app_.ui;
  // ImGui shows the part before "##" as the title and uses the whole string as the identifier.
  const std::string id = fmt::format("Delete Profile##confirm{}", s.confirmId);
  if (!ImGui::IsPopupOpen(id.c_str())) ImGui::OpenPopup(id.c_str());
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) return;
  // On the frame that opens the pop-up, taps go to an empty input, so the tap on Delete that
  // caused it cannot also hit Yes or No.
  const bool settled = !ImGui::IsWindowAppearing();
  InputFrame none;
  InputFrame& input = settled ? in : none;
  input.layer = 3;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  constexpr float kW = 320, kH = 140, kIcon = 64;
  NewDialogSpacer(kW, kH);
  dl->AddImage(Tex(trash_), ImVec2(origin.x + (kW - kIcon) / 2, origin.y),
               ImVec2(origin.x + (kW + kIcon) / 2, origin.y + kIcon));
  const std::string text = DeleteConfirmText(*s.confirmDelete);
  const float bottom = CentredWrapped(dl, ImGui::GetFont(), IM_COL32_WHITE, text, origin.x + kW / 2,
                                      origin.y + kIcon + 2 * kPad, kW - 2 * kPad);
  if (settled) {
    ui.Item("settings-confirm-text", text, origin.x, origin.y + kIcon + 2 * kPad, kW, bottom - origin.y - kIcon - 2 * kPad,
            IM_COL32_WHITE, true);
  }
  const float by = origin.y + kH + kPad;
  constexpr float kButtonW = 80;
  // With a width of 320, No starts at 76 and Yes at 164, each 80 wide: an 8 pixel gap in the
  // middle and 76 pixels free on either side.
  const Rect no{origin.x + kW / 2 - kButtonW - kPad / 2, by, kButtonW, 28};
  const Rect yes{origin.x + kW / 2 + kPad / 2, by, kButtonW, 28};
  const Rgba primary = SaveBtnTheme(AppTheme()).Color(ColorRole::Primary, Variant::Dark);
  const bool tappedNo = Button(ui, input, "No", no, IM_COL32(60, 60, 60, 255));
  const bool tappedYes = Button(ui, input, "Yes", yes, IM_COL32(primary.r, primary.g, primary.b, primary.a));
  // The buttons are drawn straight to the draw list, which ImGui's layout does not see. Moving the
  // cursor below them and adding a dummy makes the auto-sized window reach past their lower edge.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, by + 28));
  ImGui::Dummy(ImVec2(kW, kPad));
  if (settled) {
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    ui.Item("settings-confirm", "Delete Profile", wp.x, wp.y, ws.x, ws.y, IM_COL32_WHITE, true);
  }
  if (tappedNo || tappedYes) {
    // Copied before the reset, because the request still needs the name.
    const std::string name = *s.confirmDelete;
    s.confirmDelete.reset();
    ImGui::CloseCurrentPopup();
    if (tappedYes) {
      ShowProfileMessage(s, ProfileStartedMessage(ProfileAction::Delete));
      DaemonRequests* requests = app_.requests;
      RunProfileRequest(ProfileAction::Delete, name, [requests, name] { return requests->DeleteProfile(name); });
    }
  }
  ImGui::EndPopup();
  input.layer = 2;
}

// The returned function keeps a pointer to `app`, so `app` must outlive it. It looks up the
// refusal on each call, so the text changes as soon as the link's answer does.
std::function<void(Rect)> CreateConfigDisabledOverlay(ConfigApp& app) {
  ConfigApp* a = &app;
  return [a](Rect r) {
    UiLoop& ui = *a->ui;
    // A window of its own over the table's, so the shade lies above the rows; the
    // pop-ups stay above it.
    ImGui::SetCursorScreenPos(ImVec2(r.x, r.y));
    ImGui::BeginChild("##daemon-overlay", ImVec2(r.w, r.h), false,
                      ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), kOverlayShade);
    // An empty refusal, also used when there is no link, selects the "not responding" text;
    // otherwise the refusal itself is shown under the other title.
    const std::string refusal = a->link ? a->link->TokenRefusal() : "";
    const std::string title = refusal.empty() ? "⚠️ Daemon Not Responding" : "⚠️ Not allowed to manage VantleAgent";
    const std::string text = refusal.empty() ? "The local VantleAgent daemon is not responding.\n\nVantleAgent will keep "
                                               "retrying. If it does not recover after wake, restart the VantleAgent "
                                               "daemon."
                                             : refusal;
    ui.Item("config-overlay", title, r.x, r.y, r.w, r.h, kOverlayShade, true);
    ImFont* regular = ImGui::GetFont();
    ImFont* bold = ui.fonts().bold ? ui.fonts().bold : regular;
    // Keeps 16 pixels free on each side up to a cap of 460: a table 400 wide gives 368, one 600
    // wide gives 460.
    const float width = std::min(r.w - 4 * kPad, 460.0f);
    const std::string shownTitle = WithoutVariationSelectors(title);
    const Vec2 ts = TextSizeIn(bold, shownTitle);
    float y = r.y + r.h / 2 - 50;
    dl->AddText(bold, bold->FontSize, ImVec2(r.x + (r.w - ts.x) / 2, y), Col(ColorRole::Warning), shownTitle.c_str());
    ui.Item("config-overlay-title", title, r.x + (r.w - ts.x) / 2, y, ts.x, ts.y, Col(ColorRole::Warning), true);
    y += ts.y + kPad;
    dl->AddLine(ImVec2(r.x + (r.w - width) / 2, y), ImVec2(r.x + (r.w + width) / 2, y), Col(ColorRole::Separator));
    y += kPad;
    const float bottom = CentredWrapped(dl, regular, IM_COL32_WHITE, text, r.x + r.w / 2, y, width);
    ui.Item("config-overlay-text", text, r.x + (r.w - width) / 2, y, width, bottom - y, IM_COL32_WHITE, true);
    // ImGui requires EndChild after every BeginChild, whatever that returned, unlike the pop-ups
    // above.
    ImGui::EndChild();
  };
}

}  // namespace vantle::gui
