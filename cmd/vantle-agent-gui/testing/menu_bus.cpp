/*
 * Starts a private session bus with a watcher program on it, then reads and clicks a tray item's
 * menu by running gdbus and parsing its printed replies as GVariants. The watcher reports through
 * a file: the bus address on the first line, then the item's bus name and object path. Start comes
 * first because every later call needs the address; FindMenu then fills in the names that Menu,
 * Click and SecondaryActivate send to.
 */
#include "cmd/vantle-agent-gui/testing/menu_bus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "util/testing/files.h"
#include "util/testing/test_deadline.h"

namespace vantle::gui::testing {

using namespace std::chrono_literals;
using util::testutil::Eventually;
using util::testutil::ReadFile;

std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  // Both ends close on exec, so the program keeps only the copy that dup2 puts on descriptor 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(argv[0].c_str(), a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to end of file before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exec (127), another nonzero exit or a signal discards whatever was read.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

MenuBus::~MenuBus() {
  // Without a child bus_ is -1, and its negation would address process 1. The negative pid signals
  // the whole group that Start created.
  if (bus_ > 0) {
    ::kill(-bus_, SIGTERM);
    ::waitpid(bus_, nullptr, 0);
  }
}

bool MenuBus::Start(const std::string& watcher, const std::string& dir) {
  dir_ = dir;
  const std::string file = dir + "/watcher";
  bus_ = ::fork();
  if (bus_ == 0) {
    // Its own process group, so the bus daemon ends with it; its output in a file, so no
    // process outlives the test holding the test's output open.
    ::setpgid(0, 0);
    const int log = ::open((dir + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", watcher.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Two programs' start under the sanitizers: on a loaded machine that can take longer
  // than a wait that should end at once.
  if (!util::testutil::EventuallyWithin(
          60s, [&] { return ReadFile(file).find('\n') != std::string::npos; }, 20ms)) {
    // bus_ stays set here, so the destructor still ends the group.
    return false;
  }
  const std::string text = ReadFile(file);
  address_ = text.substr(0, text.find('\n'));
  return !address_.empty();
}

std::string MenuBus::Gdbus(const std::string& dest, const std::string& path, const std::string& method,
                           std::vector<std::string> args) const {
  // The closing "--" lets arguments such as Menu's "-1" pass as values, not options.
  std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest", dest,
                                   "--object-path", path, "--method", method, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Capture(argv, {"DBUS_SESSION_BUS_ADDRESS=" + address_});
}

bool MenuBus::FindMenu() {
  const std::string file = dir_ + "/watcher";
  if (!Eventually(
          [&] {
            // Skips the address line; the read succeeds only once both name and path are there.
            std::istringstream in(ReadFile(file));
            std::string line;
            std::getline(in, line);
            return static_cast<bool>(in >> itemBus_ >> itemPath_);
          },
          20ms)) {
    return false;
  }
  const std::string menu =
      Gdbus(itemBus_, itemPath_, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "Menu"});
  GVariant* v = g_variant_parse(G_VARIANT_TYPE("(v)"), menu.c_str(), nullptr, nullptr, nullptr);
  if (!v) return false;
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  // Copied into the string before the unrefs below release the variant that owns the text.
  menuPath_ = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  return !menuPath_.empty();
}

std::vector<MenuEntry> MenuBus::Menu() const {
  std::vector<MenuEntry> entries;
  const std::string layout = Gdbus(itemBus_, menuPath_, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "@as []"});
  GVariant* v = g_variant_parse(G_VARIANT_TYPE("(u(ia{sv}av))"), layout.c_str(), nullptr, nullptr, nullptr);
  if (!v) return entries;
  // The reply is (revision, root), and root is (id, properties, children), hence indexes 1 and
  // then 2.
  GVariant* root = g_variant_get_child_value(v, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    // "@" hands out new references, so props and sub are released at the end of each pass.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &sub);
    const gchar* s = nullptr;
    // "&s" borrows from props, so the text is copied at once; a missing property leaves the
    // entry's default.
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
    if (GVariant* data = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"))) {
      gsize n = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
      e.icon.assign(bytes, bytes + n);
      g_variant_unref(data);
    }
    // Stays TRUE when the property is absent, so only entries explicitly hidden are dropped.
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) entries.push_back(e);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(v);
  return entries;
}

// Fetches the menu afresh and takes the first match, enabled or not. True means the entry was
// found; the reply to the event isn't checked.
bool MenuBus::Click(const std::string& label) const {
  for (const auto& e : Menu()) {
    if (e.label == label) {
      Gdbus(itemBus_, menuPath_, "com.canonical.dbusmenu.Event",
            {std::to_string(e.id), "clicked", "<int32 0>", "uint32 0"});
      return true;
    }
  }
  return false;
}

void MenuBus::SecondaryActivate() const {
  Gdbus(itemBus_, itemPath_, "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"});
}

}  // namespace vantle::gui::testing
