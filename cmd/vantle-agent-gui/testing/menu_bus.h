// Test support for the tray's menu: the stand-in status-notifier watcher on a private
// session bus (dbus-run-session), and the registered item's menu read and clicked over
// that bus through gdbus. The bus ends with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantle::gui::testing {

// Runs argv with exactly `env` and returns its standard output (empty when it failed).
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env);

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
  std::vector<std::uint8_t> icon;  // the PNG of "icon-data", when there is one
};

class MenuBus {
 public:
  MenuBus() = default;
  ~MenuBus();
  MenuBus(const MenuBus&) = delete;
  MenuBus& operator=(const MenuBus&) = delete;

  // Starts `watcher` (the stand-in watcher's program) on a private bus, its files and
  // output below `dir`, and waits for the bus's address; false when none came.
  bool Start(const std::string& watcher, const std::string& dir);
  // The bus address for the tray's DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // `method` of `dest` at `path` with `args`; gdbus's text of the reply.
  std::string Gdbus(const std::string& dest, const std::string& path, const std::string& method,
                    std::vector<std::string> args = {}) const;
  // Waits for the item to register, and finds its menu's object path.
  bool FindMenu();
  const std::string& itemBus() const { return itemBus_; }
  const std::string& itemPath() const { return itemPath_; }

  // The visible top-level entries of the menu, in order.
  std::vector<MenuEntry> Menu() const;
  // Sends "clicked" to the entry labelled `label`; false when there is none.
  bool Click(const std::string& label) const;
  void SecondaryActivate() const;

 private:
  pid_t bus_ = -1;
  std::string dir_, address_, itemBus_, itemPath_, menuPath_;
};

}  // namespace vantle::gui::testing
