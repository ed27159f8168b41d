// Whether the connection is metered, as NetworkManager sees it (asked over the system bus).
//
// libdbus is loaded only for the question and unloaded after it: with it come libsystemd,
// libgcrypt and the compression libraries, close to a megabyte of resident pages that an idle
// agent would otherwise carry between backups. Without libdbus the answer is the same as
// without a system bus: not metered, as far as anyone can tell.
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <memory>

#include "agent/probes.h"

namespace fh::agent {
namespace {

constexpr const char* kLibrary = "libdbus-1.so.3";
constexpr int kTimeoutMs = 2000;

struct LibraryCloser {
  void operator()(void* h) const { dlclose(h); }
};

// The calls the question needs, resolved from the loaded library; all set or the table is unusable.
struct BusCalls {
  decltype(&dbus_error_init) errorInit = nullptr;
  decltype(&dbus_error_free) errorFree = nullptr;
  decltype(&dbus_bus_get_private) busGetPrivate = nullptr;
  decltype(&dbus_connection_set_exit_on_disconnect) setExitOnDisconnect = nullptr;
  decltype(&dbus_connection_send_with_reply_and_block) sendWithReplyAndBlock = nullptr;
  decltype(&dbus_connection_close) connectionClose = nullptr;
  decltype(&dbus_connection_unref) connectionUnref = nullptr;
  decltype(&dbus_message_new_method_call) newMethodCall = nullptr;
  decltype(&dbus_message_append_args) appendArgs = nullptr;
  decltype(&dbus_message_unref) messageUnref = nullptr;
  decltype(&dbus_message_iter_init) iterInit = nullptr;
  decltype(&dbus_message_iter_get_arg_type) iterGetArgType = nullptr;
  decltype(&dbus_message_iter_recurse) iterRecurse = nullptr;
  decltype(&dbus_message_iter_get_basic) iterGetBasic = nullptr;
  decltype(&dbus_shutdown) shutdown = nullptr;

  bool resolve(void* lib) {
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(errorInit, "dbus_error_init");
    get(errorFree, "dbus_error_free");
    get(busGetPrivate, "dbus_bus_get_private");
    get(setExitOnDisconnect, "dbus_connection_set_exit_on_disconnect");
    get(sendWithReplyAndBlock, "dbus_connection_send_with_reply_and_block");
    get(connectionClose, "dbus_connection_close");
    get(connectionUnref, "dbus_connection_unref");
    get(newMethodCall, "dbus_message_new_method_call");
    get(appendArgs, "dbus_message_append_args");
    get(messageUnref, "dbus_message_unref");
    get(iterInit, "dbus_message_iter_init");
    get(iterGetArgType, "dbus_message_iter_get_arg_type");
    get(iterRecurse, "dbus_message_iter_recurse");
    get(iterGetBasic, "dbus_message_iter_get_basic");
    get(shutdown, "dbus_shutdown");
    return ok;
  }
};

MeteredState askNetworkManager(const BusCalls& d) {
  struct ErrorGuard {
    const BusCalls& d;
    DBusError err;
    explicit ErrorGuard(const BusCalls& calls) : d(calls) { d.errorInit(&err); }
    ~ErrorGuard() { d.errorFree(&err); }
  } e(d);
  auto closeBus = [&d](DBusConnection* c) { d.connectionUnref(c); };
  auto unrefMessage = [&d](DBusMessage* m) { d.messageUnref(m); };
  // A private connection: the shared one would stay open for the life of the process.
  std::unique_ptr<DBusConnection, decltype(closeBus)> bus(d.busGetPrivate(DBUS_BUS_SYSTEM, &e.err), closeBus);
  if (!bus) return {false, false};  // no system bus: no NetworkManager either
  d.setExitOnDisconnect(bus.get(), false);
  std::unique_ptr<DBusMessage, decltype(unrefMessage)> call(
      d.newMethodCall("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                      "org.freedesktop.DBus.Properties", "Get"),
      unrefMessage);
  MeteredState out;
  const char* iface = "org.freedesktop.NetworkManager";
  const char* prop = "Metered";
  if (call && d.appendArgs(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID)) {
    // Without NetworkManager the bus answers at once that the name has no owner.
    std::unique_ptr<DBusMessage, decltype(unrefMessage)> reply(
        d.sendWithReplyAndBlock(bus.get(), call.get(), kTimeoutMs, &e.err), unrefMessage);
    DBusMessageIter it, variant;
    if (reply && d.iterInit(reply.get(), &it) && d.iterGetArgType(&it) == DBUS_TYPE_VARIANT) {
      d.iterRecurse(&it, &variant);
      if (d.iterGetArgType(&variant) == DBUS_TYPE_UINT32) {
        dbus_uint32_t v = 0;
        d.iterGetBasic(&variant, &v);
        out = meteredFromNetworkManager(v);
      }
    }
  }
  d.connectionClose(bus.get());
  return out;
}

}  // namespace

MeteredState onMeteredNetwork() {
  // Loaded already by something else in the process: it is theirs too, and stays as it is.
  bool ours = true;
  if (void* before = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD); before != nullptr) {
    ours = false;
    dlclose(before);
  }
  std::unique_ptr<void, LibraryCloser> lib(dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL));
  if (!lib) return {false, false};  // no libdbus: no system bus to ask
  BusCalls calls;
  if (!calls.resolve(lib.get())) return {false, false};
  MeteredState out = askNetworkManager(calls);
  // The library's own global allocations (the bus addresses it looked up, its locks) would
  // otherwise be lost with the unload, at every question.
  if (ours) calls.shutdown();
  return out;
}

}  // namespace fh::agent
