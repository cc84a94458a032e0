// The status-bar menu behind a small interface, so the window runs with or without one.
// The implementation is a libayatana-appindicator3 indicator whose GTK main loop runs
// on a thread of its own; without a session bus (or a display for GTK) there is no
// menu and the program runs on, having logged so once.
//
// Thread safety: the setters may be called from any thread (they queue to the menu's
// thread). The actions run on the menu's thread and must not block: they hand their
// work to a task or post it to the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantle::gui {

// The status item's label: `text` left-aligned, padded with blanks to 30 characters.
std::string StatusItemLabel(const std::string& text);

class TrayMenu {
 public:
  struct Actions {
    std::function<void()> settings;
    std::function<void()> update;
    std::function<void()> quit;
    // The indicator's secondary activation (a middle click on it), the counterpart of
    // a Dock click.
    std::function<void()> secondaryActivate;
  };
  enum class StatusIcon { Red, Green, Yellow };

  virtual ~TrayMenu() = default;
  virtual void SetStatusItem(const std::string& text, StatusIcon icon) = 0;
  // `setIcon` sets its "download" icon again.
  virtual void SetUpdateItem(const std::string& label, bool enabled, bool setIcon = false) = 0;
};

// The indicator with its seven entries ("Offline", Version Update, Settings..., Quit
// and separators), or null when no menu can be shown. Its icon is
// "vantle-agent-gui.png" in `iconDir` (none when empty).
std::unique_ptr<TrayMenu> StartIndicatorMenu(TrayMenu::Actions actions, const std::string& iconDir);

}  // namespace vantle::gui
