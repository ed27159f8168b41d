// The tray on Linux desktops: a status-notifier icon (Ayatana AppIndicator) with the tray's
// menu, desktop notifications, and the console in a WebKitGTK window.
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"
#include "tray/icon.h"
#include "tray/session.h"
#include "tray/ui.h"

namespace fh::tray {

namespace {

// How often the menu's status line is brought up to date; the menu of a status-notifier icon is
// drawn by the desktop, which gives the tray no moment to compute it just before showing it.
constexpr Duration kRefreshInterval = 10s;

// Runs `fn` on the GTK main thread.
void onMain(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      boxed);
}

class GtkTray {
 public:
  GtkTray(app a, std::string iconPath) : app_(std::move(a)), iconPath_(std::move(iconPath)) {}

  void build() {
    indicator_ = app_indicator_new("fernhollow-tray", "fernhollow", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto dir = std::filesystem::path(iconPath_).parent_path().string();
    app_indicator_set_icon_theme_path(indicator_, dir.c_str());
    app_indicator_set_icon_full(indicator_, "fernhollow", "Fernhollow");
    app_indicator_set_title(indicator_, "Fernhollow");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    menu_ = gtk_menu_new();
    header_ = gtk_menu_item_new_with_label("Fernhollow");
    gtk_widget_set_sensitive(header_, FALSE);
    open_ = gtk_menu_item_new_with_label("Open Fernhollow");
    backup_ = gtk_menu_item_new_with_label("Back up now");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    for (GtkWidget* w : {header_, gtk_separator_menu_item_new(), open_, backup_, gtk_separator_menu_item_new(), quit}) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    }
    g_signal_connect(open_, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkTray*>(self)->openConsole(); }),
                     this);
    g_signal_connect(backup_, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkTray*>(self)->backupNow(); }), this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    show(app::View{"Fernhollow", false, std::nullopt});
  }

  // Looks at the agent now and then on a thread of its own; the menu is changed on the main thread.
  void startWatching() {
    watcher_ = std::jthread([this](std::stop_token stop) {
      FailureWatch failures;
      auto lastWatch = std::chrono::steady_clock::time_point{};
      while (!stop.stop_requested()) {
        auto v = app_.look();
        std::vector<FailureWatch::Failure> failed;
        if (v.sources && std::chrono::steady_clock::now() - lastWatch >= kWatchInterval) {
          failed = failures.observe(*v.sources);
          lastWatch = std::chrono::steady_clock::now();
        }
        onMain([this, v = std::move(v), failed = std::move(failed)] {
          show(v);
          for (const auto& f : failed) notify(failureText(f));
        });
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        cv.wait_for(lock, stop, kRefreshInterval, [] { return false; });
      }
    });
  }

  void stop() {
    watcher_ = {};
    for (auto& t : tasks_) t.join();
    tasks_.clear();
    if (window_) gtk_widget_destroy(window_);
  }

 private:
  void show(const app::View& v) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(header_), v.header.c_str());
    gtk_widget_set_sensitive(open_, v.available);
    gtk_widget_set_sensitive(backup_, v.available);
  }

  void notify(const std::string& text) {
    NotifyNotification* n = notify_notification_new("Fernhollow", text.c_str(), iconPath_.c_str());
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
      app_.logf(std::string("tray: notification not shown: ") + (err ? err->message : "unknown error"));
      g_clear_error(&err);
    }
    g_object_unref(n);
  }

  void backupNow() {
    tasks_.emplace_back([this] {
      auto r = app_.backupNow();
      std::string text = backupNowText(r);
      if (!r || r->problem) app_.logf("tray: " + text);  // a start is logged by backupNow
      onMain([this, text] { notify(text); });
    });
  }

  void openConsole() {
    if (auto r = app_.openConsole(); !r) app_.logf("tray: open console: " + r.error().message());
  }

 public:
  // The console window: one at a time; choosing it again brings the open one forward without
  // reloading it. When no web view can run, the default browser opens the address.
  Result<> launch(const std::string& url) {
    if (window_) {
      gtk_window_present(GTK_WINDOW(window_));
      return {};
    }
    url_ = url;
    loaded_ = false;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Fernhollow");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 760);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_icon_from_file(GTK_WINDOW(window_), iconPath_.c_str(), nullptr);
    GtkWidget* view = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkTray*>(self)->window_ = nullptr; }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) {
                         static_cast<GtkTray*>(self)->loaded_ = true;
                         // The address carries the token: only the path is logged.
                         const char* uri = webkit_web_view_get_uri(v);
                         std::string where = uri ? uri : "";
                         if (auto q = where.find('?'); q != std::string::npos) where.resize(q);
                         static_cast<GtkTray*>(self)->app_.logf("tray: console page loaded " + where);
                       }
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                       auto* self = static_cast<GtkTray*>(p);
                       self->app_.logf("tray: the console window's web process ended");
                       // WebKitGTK could not start at all: the browser shows the console instead.
                       if (!self->loaded_) {
                         gtk_widget_destroy(self->window_);
                         if (auto r = self->openInBrowser(self->url_); !r) {
                           self->app_.logf("tray: open console: " + r.error().message());
                         }
                       }
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(view);
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

 private:
  Result<> openInBrowser(const std::string& url) {
    app_.logf("tray: opening the console in the default browser");
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &err)) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return Errorf("start xdg-open: {}", msg);
    }
    return {};
  }

  app app_;
  std::string iconPath_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* open_ = nullptr;
  GtkWidget* backup_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::string url_;      // of the console window, for the browser when the web view fails
  bool loaded_ = false;  // the console window has shown its page
  std::jthread watcher_;
  std::vector<std::jthread> tasks_;  // started from the main thread only
};

// The icon as a file the desktop can read: status-notifier hosts are given a name and a folder.
Result<std::string> writeIconFile() {
  std::string base = userCacheDir();
  if (base.empty()) base = g_get_user_runtime_dir();
  auto folder = PathFromUtf8(base) / "Fernhollow" / "icons";
  if (auto r = MakeDirs(folder); !r) return r.error();
  auto path = folder / "fernhollow.png";
  if (auto r = WriteFile(path, iconPNG(), FileMode::kReadable); !r) return r.error();
  return PathToUtf8(path);
}

}  // namespace

Result<> Run(const std::string& endpointFile, LogFunc logf, std::function<Time()> now) {
  auto instance = SingleInstance::acquire(kInstanceName);
  if (!instance) return instance.error().wrap("single instance");
  if (!instance->held()) {
    if (logf) logf("Fernhollow tray: already running in this session");
    return {};
  }
  return RunHolding(*instance, endpointFile, std::move(logf), std::move(now));
}

Result<> RunHolding(const SingleInstance&, const std::string& endpointFile, LogFunc logf, std::function<Time()> now) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  notify_init("Fernhollow");
  auto icon = writeIconFile();
  if (!icon) return icon.error().wrap("tray icon");

  GtkTray* self = nullptr;
  Options o;
  o.endpointFile = endpointFile;
  o.logf = logf;
  o.now = std::move(now);
  o.launch = [&self](const std::string& url) { return self->launch(url); };
  auto tray = std::make_unique<GtkTray>(app(std::move(o)), *icon);
  self = tray.get();
  tray->build();
  tray->startWatching();
  gtk_main();
  tray->stop();
  notify_uninit();
  return {};
}

}  // namespace fh::tray
