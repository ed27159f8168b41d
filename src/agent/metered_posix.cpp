// Whether the connection is metered, as NetworkManager sees it (asked over the system bus).
#include <dbus/dbus.h>

#include <memory>

#include "agent/probes.h"

namespace fh::agent {
namespace {

struct busCloser {
  void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
struct messageCloser {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct errorGuard {
  DBusError err;
  errorGuard() { dbus_error_init(&err); }
  ~errorGuard() { dbus_error_free(&err); }
};

constexpr int kTimeoutMs = 2000;

}  // namespace

MeteredState onMeteredNetwork() {
  errorGuard e;
  // A private connection: the shared one would stay open for the life of the process.
  std::unique_ptr<DBusConnection, busCloser> bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, &e.err));
  if (!bus) return {false, false};  // no system bus: no NetworkManager either
  dbus_connection_set_exit_on_disconnect(bus.get(), false);
  std::unique_ptr<DBusMessage, messageCloser> call(dbus_message_new_method_call(
      "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties", "Get"));
  MeteredState out;
  const char* iface = "org.freedesktop.NetworkManager";
  const char* prop = "Metered";
  if (call &&
      dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID)) {
    // Without NetworkManager the bus answers at once that the name has no owner.
    std::unique_ptr<DBusMessage, messageCloser> reply(
        dbus_connection_send_with_reply_and_block(bus.get(), call.get(), kTimeoutMs, &e.err));
    DBusMessageIter it, variant;
    if (reply && dbus_message_iter_init(reply.get(), &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &variant);
      if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
        dbus_uint32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        out = meteredFromNetworkManager(v);
      }
    }
  }
  dbus_connection_close(bus.get());
  return out;
}

}  // namespace fh::agent
