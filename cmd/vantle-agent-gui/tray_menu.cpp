/*
 * Shows the status-bar menu through an AppIndicator and keeps GTK on one thread of its own.
 * StartIndicatorMenu builds the object and waits in Start until Run, on the new thread, reports
 * that the menu is up or cannot be shown. After that the setters wrap their work in jobs that
 * Invoke hands to the GTK main context, so callers never touch a widget themselves. Clicks travel
 * the other way, from GTK signals to the stored actions. A D-Bus filter counts secondary
 * activations so that the one "Settings..." item can serve two different actions. Destruction ends
 * the GTK loop and joins the thread.
 */
#include "cmd/vantle-agent-gui/tray_menu.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cmd/vantle-agent-gui/gui_log.h"
#include "cmd/vantle-agent-gui/icons.h"

namespace vantle::gui {

namespace {

constexpr int kStatusLabelWidth = 30;
constexpr Rgba kYellowDot{246, 211, 45, 255};
constexpr const char* kIndicatorId = "com.dunmere.vantle-agent-gui";

// The status dot drawn in code (red and green: the start-up icons).
GdkPixbuf* DotPixbuf(TrayMenu::StatusIcon icon) {
  // Gives the caller a new reference to the pixbuf. GtkImage takes a reference of its own, so
  // callers unref theirs right after handing it over.
  const StartupIcons& icons = MakeStartupIcons();
  const Canvas image = icon == TrayMenu::StatusIcon::Green ? icons.greenCircle.image
                       : icon == TrayMenu::StatusIcon::Red ? icons.redCircle.image
                                                           : CreateColoredCircleIcon(kYellowDot, 32).image;
  // The pixbuf takes straight alpha.
  const Canvas straight = Unpremultiplied(image);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, straight.width(), straight.height());
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  const std::size_t row = static_cast<std::size_t>(straight.width()) * 4;
  // Copied row by row because GdkPixbuf may pad its rows: the source row is width * 4 bytes (128
  // for a 32 pixel dot), while the target advances by the stride it reports.
  for (int y = 0; y < straight.height(); ++y) std::memcpy(px + y * stride, straight.bytes().data() + y * row, row);
  return pb;
}

// The widget pointers are filled by Build before Start returns true, so a job queued by a setter
// finds them set. The object must outlive its thread, since the signal handlers and the D-Bus
// filter hold raw pointers into it.
class IndicatorMenu final : public TrayMenu {
 public:
  IndicatorMenu(Actions actions, std::string iconDir) : actions_(std::move(actions)), iconDir_(std::move(iconDir)) {}
  ~IndicatorMenu() override {
    // After a failed Start the thread is already joined, so there is no GTK loop to end.
    if (!thread_.joinable()) return;
    // gtk_main_quit has to run on the thread that is inside gtk_main, so it is sent there as a
    // one-shot callback before the join waits for Run to finish.
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    thread_.join();
  }

  // Starts GTK on the menu thread; false (logged) when it cannot.
  bool Start() {
    std::promise<bool> started;
    auto ok = started.get_future();
    thread_ = std::thread([this, &started] { Run(started); });
    // Blocks until Run has set the promise. The promise lives on this stack frame, so Run must not
    // use it after set_value.
    if (ok.get()) return true;
    thread_.join();
    return false;
  }

  void SetStatusItem(const std::string& text, StatusIcon icon) override {
    // The label is padded on the calling thread and captured by value, so the job does not depend
    // on the caller's string. The pixbuf is made inside the job, on the menu thread.
    Invoke([this, label = StatusItemLabel(text), icon] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(status_), label.c_str());
      GdkPixbuf* pb = DotPixbuf(icon);
      gtk_image_set_from_pixbuf(GTK_IMAGE(statusImage_), pb);
      g_object_unref(pb);
    });
  }

  void SetUpdateItem(const std::string& label, bool enabled, bool setIcon) override {
    Invoke([this, label, enabled, setIcon] {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (setIcon) {
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(update_),
                                      gtk_image_new_from_icon_name("download", GTK_ICON_SIZE_MENU));
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      gtk_menu_item_set_label(GTK_MENU_ITEM(update_), label.c_str());
      gtk_widget_set_sensitive(update_, enabled);
    });
  }

 private:
  // Runs `fn` on the menu thread.
  void Invoke(std::function<void()> fn) {
    // The job goes to the heap because GLib passes a single pointer. The destroy callback given
    // below frees it once the source is removed, so the callback that runs it must not.
    auto* job = new std::function<void()>(std::move(fn));
    // While gtk_main runs, the menu thread owns the default context, so a call from another thread
    // is queued there. A call made on the menu thread itself runs at once.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      (*static_cast<std::function<void()>*>(p))();
      return G_SOURCE_REMOVE;
    }, job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // The indicator activates its secondary target, "Settings...", for a secondary
  // activation. Those calls are counted as they arrive (the filter runs on the bus's
  // worker thread, before the call is dispatched here in arrival order), so the item
  // can tell them from a click on it.
  static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") == 0) {
      const char* member = g_dbus_message_get_member(msg);
      if (g_strcmp0(member, "SecondaryActivate") == 0 || g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
        // Runs off the menu thread, hence the atomic counter. The message is returned unchanged in
        // either case, because returning null would drop the call before the indicator saw it.
        ++static_cast<IndicatorMenu*>(self)->pendingSecondary_;
      }
    }
    return msg;
  }

  // Takes one counted secondary activation if there is one, and otherwise treats the signal as a
  // plain click. With a count of 1, the exchange stores 0 while the local `pending` stays 1, so
  // secondaryActivate runs; the next signal finds 0 and runs settings.
  void SettingsActivated() {
    int pending = pendingSecondary_.load();
    // A failed exchange reloads `pending`, so an increment by the filter in between is not lost
    // and the count never drops below zero.
    while (pending > 0 && !pendingSecondary_.compare_exchange_weak(pending, pending - 1)) {
    }
    auto& action = pending > 0 ? actions_.secondaryActivate : actions_.settings;
    if (action) action();
  }

  // `fn` points at a member of actions_, so that member must stay in place while the menu exists.
  // An empty action makes the item do nothing.
  static void Call(GtkMenuItem*, gpointer fn) {
    auto& f = *static_cast<std::function<void()>*>(fn);
    if (f) f();
  }

  // The image menu item is deprecated, but it is what the exported menu carries icons of.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* ImageItem(const char* label, GtkWidget* image) {
    GtkWidget* item = gtk_image_menu_item_new_with_label(label);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
    return item;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  void Build() {
    GtkWidget* menu = gtk_menu_new();
    GdkPixbuf* red = DotPixbuf(StatusIcon::Red);
    statusImage_ = gtk_image_new_from_pixbuf(red);
    g_object_unref(red);
    status_ = ImageItem(StatusItemLabel("Offline").c_str(), statusImage_);
    gtk_widget_set_sensitive(status_, FALSE);
    update_ = ImageItem("Version Update", gtk_image_new_from_icon_name("download", GTK_ICON_SIZE_MENU));
    gtk_widget_set_sensitive(update_, FALSE);
    g_signal_connect(update_, "activate", G_CALLBACK(Call), &actions_.update);
    GtkWidget* settings = gtk_menu_item_new_with_label("Settings...");
    g_signal_connect(settings, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
      static_cast<IndicatorMenu*>(self)->SettingsActivated();
    }), this);
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(Call), &actions_.quit);
    for (GtkWidget* w : {status_, gtk_separator_menu_item_new(), update_, gtk_separator_menu_item_new(), settings,
                         gtk_separator_menu_item_new(), quit}) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    indicator_ = iconDir_.empty()
                     ? app_indicator_new(kIndicatorId, "vantle-agent-gui", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                     : app_indicator_new_with_path(kIndicatorId, "vantle-agent-gui",
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir_.c_str());
    app_indicator_set_title(indicator_, "VantleAgent");
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A secondary activation now emits the same "activate" signal on this item as a click does,
    // which is why SettingsActivated needs the filter's count.
    app_indicator_set_secondary_activate_target(indicator_, settings);
    // A new indicator starts out passive, which hides it, so it is made active once the menu is
    // attached.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void Run(std::promise<bool>& started) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      WriteGUILog("WARN", fmt::format("no session bus, so no status-bar menu: {}", err ? err->message : "unknown"));
      if (err) g_error_free(err);
      started.set_value(false);
      return;
    }
    g_set_prgname("vantle-agent-gui");
    g_set_application_name("VantleAgent");
    if (!gtk_init_check(nullptr, nullptr)) {
      g_object_unref(bus);
      WriteGUILog("WARN", "GTK cannot open the display, so no status-bar menu");
      started.set_value(false);
      return;
    }
    // The indicator shares this process-wide connection.
    const guint filter = g_dbus_connection_add_filter(bus, Filter, this, nullptr);
    // The filter is installed before the indicator exists, so the first secondary activation is
    // already counted.
    Build();
    started.set_value(true);
    gtk_main();
    // Reached after the destructor's quit callback. The filter is removed while this function
    // still holds its reference to the bus, and before `this`, its user data, goes away.
    g_object_unref(indicator_);
    g_dbus_connection_remove_filter(bus, filter);
    g_object_unref(bus);
  }

  Actions actions_;
  std::string iconDir_;
  // Raised by Filter on the bus's worker thread and lowered by SettingsActivated on the menu
  // thread.
  std::atomic<int> pendingSecondary_{0};
  std::thread thread_;
  AppIndicator* indicator_ = nullptr;  // menu thread only, like every widget below
  GtkWidget* status_ = nullptr;
  GtkWidget* statusImage_ = nullptr;
  GtkWidget* update_ = nullptr;
};

}  // namespace

std::string StatusItemLabel(const std::string& text) {
  std::string label = text;
  // Characters, not bytes: the label may hold non-ASCII text.
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
  // character: "é" is two bytes but counts as 1. "Offline" counts 7 and gets 23 blanks; a text of
  // 30 or more characters is left as it is, not cut.
  for (unsigned char c : label) chars += (c & 0xc0) != 0x80;
  if (chars < kStatusLabelWidth) label.append(kStatusLabelWidth - chars, ' ');
  return label;
}

std::unique_ptr<TrayMenu> StartIndicatorMenu(TrayMenu::Actions actions, const std::string& iconDir) {
  auto menu = std::make_unique<IndicatorMenu>(std::move(actions), iconDir);
  // Start has joined the thread by the time it returns false, so dropping `menu` here does not
  // wait.
  if (!menu->Start()) return nullptr;
  return menu;
}

}  // namespace vantle::gui
