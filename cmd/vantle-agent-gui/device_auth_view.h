// Device verification in the window: the shield icons drawn in code, the Device Auth
// button whose face follows the last status, and the "Device Verification" dialog drawn
// from its model (device_auth.h).
//
// Thread safety: the drawing functions are pure. The 64-pixel set is made once, before
// other threads run, and only read afterwards. DeviceAuthView belongs to the UI thread;
// the state's button sink only posts to it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vantle-agent-gui/device_auth.h"
#include "cmd/vantle-agent-gui/icons.h"
#include "cmd/vantle-agent-gui/widgets/widgets.h"

struct ImDrawList;

namespace vantle::gui {

struct ConfigApp;

// The shield's colour for a variant: amber "warn", red "blocked", grey for a status
// not known (the empty variant), white for the rest.
Rgba DeviceAuthColor(std::string_view variant);
// The 4x canvas: the shield with its symbol cut out (none for the empty variant).
Canvas DrawDeviceAuthCanvas(int size, std::string_view variant);
// "device_auth_icon_<variant>.png" ("unknown" for the empty variant).
IconResource CreateDeviceAuthIcon(int size, std::string_view variant);

struct DeviceAuthIcons {
  IconResource ok, warn, blocked, unknown;
  const IconResource& ForVariant(std::string_view variant) const;
};
// The button's 64-pixel set, made once (later calls return the same set).
const DeviceAuthIcons& MakeDeviceAuthIcons();

class DeviceAuthView {
 public:
  static constexpr int kDialogIconSize = 128;
  static constexpr float kDialogIconShown = 64;
  static constexpr float kDialogMinW = 420, kDialogMinH = 300;

  // Attaches the button to the app's device-auth state, when there is one.
  DeviceAuthView(ConfigApp& app, WidgetHost& host);

  void DrawButton(ImDrawList* dl, InputFrame& in, Rect at);
  bool DialogOpen() const { return session_ != nullptr; }
  // The open dialog over everything; its own taps are taken above `in`'s other layers.
  void DrawDialog(InputFrame& in);

 private:
  void Open();
  void SetFace(const std::string& variant, const std::string& tooltip);
  unsigned ButtonTexture(const std::string& variant);
  // The 128-pixel icon, drawn once per variant and kept.
  unsigned DialogTexture(const std::string& variant);

  ConfigApp& app_;
  TooltipIconButton button_;
  std::string variant_;
  std::string tooltip_ = "Device Auth";
  std::map<std::string, unsigned> buttonTextures_, dialogTextures_;
  std::shared_ptr<DeviceAuthSession> session_;
  int opened_ = 0;
};

}  // namespace vantle::gui
