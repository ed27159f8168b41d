// fhui on a Linux desktop in front of a running agent that backs up with Kopia: it registers its
// status-notifier item, its menu starts a backup and opens the console window, a second fhui
// leaves at once, and "Quit" ends it. Runs under a private X server and session bus (see
// CMakeLists.txt); this process plays the desktop: the status-notifier watcher and the
// notification daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

using namespace std::chrono_literals;

// Fixes the polling interval at 50 ms, so each wait in the test states only its condition and its
// limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testing::Eventually(cond, limit, 50ms);
}

// The order of the two interfaces matters: serve() registers interfaces[0] as the watcher and
// interfaces[1] as the notification daemon. GDBus also checks incoming calls against these
// signatures, so call() can unpack its arguments without testing their types.
constexpr const char* kDesktopXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The desktop side of the session bus: records the items that register and the notifications
// shown. Serves on a thread of its own.
class Desktop {
 public:
  // The thread starts in the constructor body, once every member is initialised; ready_ is
  // declared before mu_ and cv_, so starting it in the initialiser list would let serve() use them
  // too early. The predicate covers a notify that comes before the wait.
  Desktop() {
    ready_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~Desktop() {
    // The constructor returned only after serve() had set loop_ and then started_ under the mutex,
    // so the pointer is visible here. The join keeps the members alive until serve() has finished
    // its cleanup.
    if (loop_) g_main_loop_quit(loop_);
    ready_.join();
  }

  // Where to reach a registered item: the bus name to call and the object path under it.
  struct Item {
    std::string service;
    std::string path;
  };
  // Returns a copy, so the test can walk the list while the serving thread goes on adding to it.
  std::vector<Item> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<std::string> Notifications() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  bool Owned() {
    std::lock_guard lock(mu_);
    // Each acquired name adds one to owned_, and serve() asks for two, so 2 means that both the
    // watcher and the notification daemon can be reached by name.
    return owned_ == 2;
  }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. This has to come before the registrations below, or their callbacks would
    // go to a context that loop_ does not run.
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDesktopXml, nullptr);
    // The setter is null because every declared property is read-only.
    static const GDBusInterfaceVTable kVtable = {&Desktop::call, &Desktop::property, nullptr, {}};
    std::vector<guint> registrations, names;
    // Without a bus connection nothing is registered, yet started_ is still set below, so the
    // constructor does not hang. The failure then shows in SetUp, where Owned() stays false until
    // the time limit.
    if (conn_) {
      registrations.push_back(g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0],
                                                                &kVtable, this, nullptr, nullptr));
      registrations.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications",
                                                                node->interfaces[1], &kVtable, this, nullptr, nullptr));
      for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        names.push_back(g_bus_own_name_on_connection(
            conn_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
              auto* d = static_cast<Desktop*>(self);
              std::lock_guard lock(d->mu_);
              // Runs on the serving thread when a name is acquired, not when it is requested; the
              // count therefore rises only once loop_ is running.
              d->owned_++;
            },
            nullptr, this, nullptr));
      }
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    // Blocks until the destructor quits the loop; everything after it is teardown on the same
    // thread.
    g_main_loop_run(loop_);
    // The bus connection is shared by the process and outlives this desktop: give everything back.
    for (guint id : names) g_bus_unown_name(id);
    for (guint id : registrations) g_dbus_connection_unregister_object(conn_, id);
    if (conn_) {
      // Sends out what is still queued before this reference is dropped.
      g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    // The push and the pop must happen on the same thread, and the pop comes before the last
    // reference to the context is given up.
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Handles the methods of both interfaces, which is possible because no method name occurs in
  // both. It runs on the serving thread, so what the test also reads is changed under mu_.
  static void call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* self = static_cast<Desktop*>(p);
    std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An item may register with an object path or with a bus name. A path such as "/a/b" from
      // sender ":1.7" becomes {":1.7", "/a/b"}; a name such as "x.y" becomes {"x.y",
      // "/StatusNotifierItem"}, the conventional path.
      Item it = arg[0] == '/' ? Item{sender, arg} : Item{arg, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mu_);
        self->items_.push_back(it);
      }
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (it.service + it.path).c_str()), nullptr);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      // Notify carries the application name, a replaced id and an icon before the summary at index
      // 3 and the body at index 4. The pointers borrow from params, so the text is copied into
      // notes_.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      std::lock_guard lock(self->mu_);
      self->notes_.push_back(std::string(summary) + ": " + body);
      // The list already holds the new entry, so the first notification gets id 1 and the reply is
      // never 0.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(self->notes_.size())));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test-desktop", "fernhollow", "1", "1.2"));
    } else {
      // Covers RegisterStatusNotifierHost and CloseNotification, which declare no output; a null
      // value is sent as an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer p) {
    auto* self = static_cast<Desktop*>(p);
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The one declared property left is RegisteredStatusNotifierItems. Giving the builder the full
    // type "as" lets it produce a valid empty array before anything has registered.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& it : self->items_) g_variant_builder_add(&b, "s", (it.service + it.path).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread ready_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  // Guards started_, owned_, items_ and notes_. conn_ is used by the serving thread alone, and
  // loop_ is written before started_ is set.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  int owned_ = 0;
  std::vector<Item> items_;
  std::vector<std::string> notes_;
};

// The menu an item exports, as the desktop reads it over the bus.
struct MenuEntry {
  // Sent back in the Event call to say which entry was clicked.
  int id = 0;
  // Stays empty for an entry that sends no label, such as a separator.
  std::string label;
  // True unless the menu says otherwise, since dbusmenu lets an exporter leave out properties that
  // have their default value.
  bool enabled = true;
};

// Holds one agent and the trays of a test in front of a fake desktop. Members are destroyed in
// reverse order, so the processes go before desktop_ and before the directory that holds their
// files.
class FhuiDesktop : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Desktop desktop_;
  std::unique_ptr<testing::Child> agent_;
  int port_ = 0;
  std::string token_;
  std::vector<std::unique_ptr<testing::Child>> trays_;

  void SetUp() override {
    ASSERT_NE(::getenv("DISPLAY"), nullptr) << "run under an X server (xvfb-run)";
    // The names must be owned before a tray starts, so that it finds a watcher to register with.
    ASSERT_TRUE(eventually([&] { return desktop_.Owned(); }, 5s)) << "the session bus names";
    dir_.Write("files/notes/report.txt", "figures for the quarter");
    // Port 0 lets the system pick a free port, which is why the port is read from the agent's
    // output below. startTray() hands the same console.json to each tray as its endpoint.
    dir_.Write("agent.json", R"({"repoBaseDir":")" + (dir_ / "repo").string() + R"(","stateDB":")" +
                                 (dir_ / "state" / "state.db").string() +
                                 R"(","console":{"addr":"127.0.0.1:0","endpointFile":")" +
                                 (dir_ / "console.json").string() + R"("}})");
    // The XDG rules want a runtime directory that only its owner can access, hence mode 0700.
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    auto o = testing::AgentOptions(FH_AGENT_PATH, FH_KOPIA_DIR, dir_.path(), dir_ / "agent.out", dir_ / "agent.err");
    o.unset.clear();
    o.env.push_back("FERNHOLLOW_PASSPHRASE=tray desktop passphrase");
    agent_ = std::make_unique<testing::Child>(o);
    std::smatch m;
    // The newline at the end is part of the pattern, so a line read while still half written does
    // not match and cannot yield a shortened token.
    std::regex line(R"(Fernhollow console: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
    ASSERT_TRUE(eventually(
        [&] {
          // The matches in m point into this local string, so the port and the token are copied
          // out before the lambda returns.
          std::string out = ReadFile(dir_ / "agent.out").value_or("");
          if (!std::regex_search(out, m, line)) return false;
          port_ = std::stoi(m[1]);
          token_ = m[2];
          return true;
        },
        60s))
        << ReadFile(dir_ / "agent.err").value_or("");
  }

  void TearDown() override {
    // Trays go before the agent they talk to.
    trays_.clear();
    agent_.reset();
  }

  // The reference stays valid when a later call makes trays_ grow, because the vector moves only
  // the pointers. Output files differ by name, but the runtime and cache directories are shared,
  // so all trays of a test meet as in one login session and use the same log path.
  testing::Child& startTray(const std::string& name) {
    testing::ChildOptions o{.argv = {FH_UI_PATH, "-endpoint", (dir_ / "console.json").string()},
                            .out = dir_ / (name + ".out"),
                            .err = dir_ / (name + ".err")};
    o.env = {
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "XDG_CACHE_HOME=" + (dir_ / "cache").string(), "NO_AT_BRIDGE=1",
        // WebKitGTK's own sandbox needs user namespaces, which test containers seldom grant; its
        // GPU path needs a GPU. Both are settings of the test machine, not of the product.
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"};
    trays_.push_back(std::make_unique<testing::Child>(o));
    return *trays_.back();
  }

  // Waits up to `limit` for the tray to end; its exit status (128 + the signal for one that ended
  // by a signal), or -1 while it still runs.
  int waitExit(testing::Child& tray, std::chrono::milliseconds limit) {
    const int status = tray.Wait(limit);
    // Tested before the sign, so that "still running" is never taken for a signal. A status of -15
    // then gives 128 + 15 = 143, while an exit status of 0 or more passes unchanged.
    if (status == testing::Child::kStillRunning) return -1;
    return status < 0 ? 128 - status : status;
  }

  // Sends a request to the agent's console with the port and token that SetUp read from its
  // output.
  testing::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::Request r{method, target, {{"X-Fernhollow-Token", token_}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return testing::Send(port_, r);
  }

  // A log that does not exist yet reads as empty, so a poll that searches it simply tries again.
  std::string trayLog() { return ReadFile(dir_ / "cache" / "Fernhollow" / "tray.log").value_or(""); }

  // Makes a blocking call with a 5-second limit and returns a reply the caller must unref. A
  // failed call is recorded as a non-fatal test failure and gives null, so callers check for that.
  // A floating params value is consumed by the call, and a null replyType accepts a reply of any
  // type.
  GVariant* busCall(const Desktop::Item& it, const std::string& path, const char* iface, const char* method,
                    GVariant* params, const char* replyType) {
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GVariant* r = g_dbus_connection_call_sync(conn, it.service.c_str(), path.c_str(), iface, method, params,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << method << ": " << (err ? err->message : "");
    g_clear_error(&err);
    g_object_unref(conn);
    return r;
  }

  std::string menuPath(const Desktop::Item& it) {
    GVariant* r = busCall(it, it.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // The string belongs to v, so it is copied before v is released.
    std::string path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }

  std::vector<MenuEntry> menu(const Desktop::Item& it, const std::string& path) {
    std::vector<MenuEntry> out;
    // An empty list of property names asks for all properties; parent 0 is the root of the menu
    // and depth -1 means no limit.
    const gchar* none[] = {nullptr};
    GVariant* r = busCall(it, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                          "(u(ia{sv}av))");
    if (!r) return out;
    // The reply is a revision followed by the root node, and a node is (id, properties, children).
    // Index 1 therefore picks the root and index 2 its children, each wrapped in a variant that is
    // opened in the loop. Submenus are not followed.
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
      // The "b" format writes a gboolean, which is an int and wider than bool, so it cannot write
      // to e.enabled directly.
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // Reads the menu afresh, so the id belongs to the current layout, and clicks the first entry
  // whose label matches exactly. It returns when the tray has answered the event, which need not
  // mean that the action is done; the test polls for the effects.
  void click(const Desktop::Item& it, const std::string& path, const std::string& label) {
    auto entries = menu(it, path);
    for (const auto& e : entries) {
      if (e.label != label) continue;
      GVariant* r = busCall(it, path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (r) g_variant_unref(r);
      return;
    }
    ADD_FAILURE() << "no menu item " << label;
  }
};

// The steps build on each other with one tray and one agent: the never-run state must be seen
// before the backup starts, and the final count of page loads relies on the console having been
// opened once before.
TEST_F(FhuiDesktop, ShowsStateStartsBackupsOpensTheConsoleAndStaysSingle) {
  // One saved backup that has never run.
  ASSERT_EQ(call("POST", "/api/selection",
                 json::Marshal(json::Value{{"action", "select"}, {"path", (dir_ / "files").string()}}))
                .status,
            200);
  // This schedule fires at midnight on 1 January, so the run seen later comes from the menu and
  // not from the clock.
  ASSERT_EQ(call("POST", "/api/sources", R"({"cron":"0 0 1 1 *"})").status, 200);

  testing::Child& tray = startTray("tray");
  ASSERT_TRUE(eventually([&] { return !desktop_.Items().empty(); }, 20s)) << "no status-notifier item registered\n"
                                                                          << ReadFile(dir_ / "tray.err").value_or("");
  // Copies the item, since the list returned by Items() is a temporary.
  auto item = desktop_.Items().front();
  auto path = menuPath(item);
  ASSERT_FALSE(path.empty());

  std::vector<MenuEntry> entries;
  ASSERT_TRUE(eventually(
      [&] {
        // Each poll overwrites entries, so the checks below look at the very layout that met the
        // condition, and a timeout reports the last label seen.
        entries = menu(item, path);
        return !entries.empty() && entries[0].label == "1 source · never backed up";
      },
      15s))
      << (entries.empty() ? "no menu" : entries[0].label);
  std::vector<std::string> labels;
  for (const auto& e : entries) {
    // Entries without a label are skipped, so the comparison covers the commands and the status
    // line in their order.
    if (!e.label.empty()) labels.push_back(e.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"1 source · never backed up", "Open Fernhollow", "Back up now", "Quit"}));
  EXPECT_FALSE(entries[0].enabled) << "the status line is not a command";

  // A second tray in the same session leaves at once, successfully, and registers nothing.
  testing::Child& second = startTray("second");
  // A tray still running after 5 seconds gives -1 and fails here too. The items are counted after
  // it has ended.
  EXPECT_EQ(waitExit(second, 5s), 0);
  EXPECT_EQ(desktop_.Items().size(), 1u);
  EXPECT_NE(trayLog().find("Fernhollow tray starting"), std::string::npos) << "the running tray's log is kept";

  // "Back up now" starts the run that the agent then records, and says so in a notification.
  click(item, path, "Back up now");
  ASSERT_TRUE(eventually(
      [&] {
        auto s = json::Parse(call("GET", "/api/status").body).value_or(json::Value());
        return s["sources"].size() == 1 && s["sources"][0]["hasRun"] == true;
      },
      30s))
      << trayLog();
  ASSERT_TRUE(eventually([&] { return !desktop_.Notifications().empty(); }, 10s));
  // Desktop joins summary and body with ": ", so this stands for the summary "Fernhollow" and the
  // body "Started 1 backup".
  EXPECT_EQ(desktop_.Notifications().front(), "Fernhollow: Started 1 backup");

  // "Open Fernhollow" shows the console page in the tray's own window.
  click(item, path, "Open Fernhollow");
  ASSERT_TRUE(eventually(
      [&] { return trayLog().find("tray: console page loaded http://127.0.0.1:") != std::string::npos; }, 30s))
      << trayLog() << ReadFile(dir_ / "tray.err").value_or("");
  // Checked once the page load has been logged, the step in which an address carrying the token
  // could have been written.
  EXPECT_EQ(trayLog().find(token_), std::string::npos) << "the token stays out of the log";
  std::this_thread::sleep_for(1500ms);  // lets the page paint before the picture is taken

  // Connects this process to the X server for the screenshot; the check variant returns false when
  // there is no display instead of ending the program.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkWindow* root = gdk_get_default_root_window();
  // Takes the whole screen, so the tray's window need not be found first.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  std::filesystem::create_directories(FH_ARTIFACT_DIR);
  std::string shotPath = std::string(FH_ARTIFACT_DIR) + "/fhui-console-window.png";
  GError* err = nullptr;
  // The picture is saved before its colours are judged, so it is there to look at when that check
  // fails.
  EXPECT_TRUE(gdk_pixbuf_save(shot, shotPath.c_str(), "png", &err, nullptr)) << (err ? err->message : "");
  // An empty X screen is one colour; the console page brings text and shades.
  std::set<uint32_t> colours;
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 3) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 3) {
      // Rows may be padded, so a row starts at y * stride and not at width * channels. The bytes
      // 0x12, 0x34, 0x56 pack into 0x123456; a fourth channel, if present, is ignored. Sampling
      // every third pixel both ways reads about a ninth of the image.
      const guchar* p = px + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  EXPECT_GT(colours.size(), 20u) << "the console window shows nothing";
  g_object_unref(shot);

  // Choosing it again brings the same window forward without loading the page again.
  click(item, path, "Open Fernhollow");
  // There is no event to poll for when nothing should happen, so a fixed second gives an unwanted
  // reload time to reach the log.
  std::this_thread::sleep_for(1s);
  auto log = trayLog();
  size_t loads = 0;
  // Counts over the whole log, so the load from the first opening is the one expected.
  for (size_t at = log.find("console page loaded"); at != std::string::npos;
       at = log.find("console page loaded", at + 1)) {
    loads++;
  }
  EXPECT_EQ(loads, 1u) << log;

  click(item, path, "Quit");
  // Waiting for the exit first means the log is complete when its closing line is looked for.
  EXPECT_EQ(waitExit(tray, 10s), 0) << ReadFile(dir_ / "tray.err").value_or("");
  EXPECT_NE(trayLog().find("Fernhollow tray stopped"), std::string::npos) << trayLog();
}

}  // namespace
}  // namespace fh
