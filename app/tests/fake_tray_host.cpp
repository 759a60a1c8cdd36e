// A stand-in for the desktop's status-bar host on a private session bus, so
// that the indicator registers as it would on a desktop instead of taking the
// toolkit's fallback icon. Runs until killed.
#include <gio/gio.h>

namespace {

constexpr const char *INTROSPECTION = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Serves both Register methods. An empty reply is enough for the caller to see success, and the
// item's name is not kept.
void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
             GDBusMethodInvocation *invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant *on_get(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property, GError **,
                 gpointer) {
  // True tells an indicator that a host is there to show its icon.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Left for RegisteredStatusNotifierItems, whose type "as" is an array of strings; it stays empty
  // even after an item registers.
  return g_variant_new_strv(nullptr, 0);
}

// There is no setter because the properties are read-only.
const GDBusInterfaceVTable VTABLE = {on_call, on_get, nullptr, {}};

} // namespace

int main() {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 1;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
  if (!node) return 1;
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object behind it.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &VTABLE, nullptr, nullptr,
                                    &error);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                               nullptr, nullptr);
  // Incoming calls reach the handlers through this loop. Nothing quits it, so the process lasts
  // until a signal ends it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
