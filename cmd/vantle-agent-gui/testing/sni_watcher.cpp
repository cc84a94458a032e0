// vantle-sni-watcher FILE: a stand-in status-notifier watcher for the tray's window
// tests. Run under `dbus-run-session`, it owns "org.kde.StatusNotifierWatcher", says a
// host is registered, and appends "ADDRESS\n" (the session bus) and then one
// "SENDER OBJECT-PATH\n" line per registered item to FILE; tests read and click the
// registered item's menu with gdbus. Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks incoming calls against this description before it dispatches them, so Call sees
// just these two methods with their argument types and Get just these three properties. A method
// or property added here needs its branch there.
const char* kIntrospection =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

std::string file;
GPtrArray* items = nullptr;

// The file is opened and closed for each line, so a polling reader finds the line as soon as this
// returns. Append mode keeps what the file held before.
void Append(const std::string& line) {
  FILE* f = std::fopen(file.c_str(), "a");
  if (!f) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

void Call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    // "&s" borrows the string from params: it is not freed here and must not be used after params
    // is gone.
    g_variant_get(params, "(&s)", &arg);
    // The item names either its object path (on the sender) or a bus name.
    const std::string item = arg[0] == '/' ? std::string(sender) + " " + arg : std::string(arg) + " /StatusNotifierItem";
    // From sender ":1.7", "/Item" becomes ":1.7 /Item", while "org.a.B" becomes "org.a.B
    // /StatusNotifierItem". The array owns its copy, and an item registered twice is listed twice.
    g_ptr_array_add(items, g_strdup(item.c_str()));
    Append(item + "\n");
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Both methods return nothing, so one empty reply serves them. It comes last: a caller that has
  // its reply can rely on the list and the signal being done.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* Get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  // The explicit type lets an empty list be built too. Any name not handled above ends here, which
  // leaves the item list.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&b, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  file = argv[1];
  // Get reads the array's length, so it must exist before the object is registered.
  items = g_ptr_array_new_with_free_func(g_free);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {Call, Get, nullptr, {}};
  // The object goes up before the name is requested, so whoever sees the name finds the object.
  // Calls wait until the main loop dispatches them.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    &err);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) {
    std::fprintf(stderr, "cannot own the watcher name: %s\n", err->message);
    return 1;
  }
  g_variant_unref(r);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Written once the name request has been answered and before the loop can run Call, so the
  // address line precedes this run's items. An unset variable still gives a line, a blank one.
  Append(std::string(address ? address : "") + "\n");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
