// The tray in the Windows notification area: a hidden message window owns the icon, its menu
// and its balloons.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread_group.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "tray/ico.h"
#include "tray/icon.h"
#include "tray/session.h"
#include "tray/ui.h"
#include "tray/win32.h"

namespace fh::tray {

namespace {

// The record the notification area takes in its Windows Vista and later form.
static_assert(sizeof(NOTIFYICONDATAW) == 976);

constexpr UINT kCallbackMessage = WM_APP + 1;  // 0x8001: mouse events on the icon
constexpr UINT kFailedMessage = WM_APP + 2;    // a run failed; lParam owns a std::string
constexpr UINT kIconID = 1;
constexpr UINT_PTR kCmdOpen = 1, kCmdBackup = 2, kCmdQuit = 3;
constexpr const wchar_t* kClassName = L"FernhollowTrayWindow";

struct TrayState {
  std::shared_ptr<app> a;
  HWND hwnd = nullptr;
  NOTIFYICONDATAW nid{};
  HICON hIcon = nullptr;
  UINT taskbarCreated = 0;  // Explorer restarted: the icon is added again
  std::mutex nidMu;         // balloons come from the action tasks
  // The menu's actions run here so that the icon stays responsive; each ends within its
  // request limit, and the tray waits for them before it removes the icon.
  ThreadGroup tasks;

  void notify(const std::string& title, const std::string& text) {
    std::lock_guard lock(nidMu);
    NOTIFYICONDATAW n = nid;
    n.uFlags = NIF_INFO;
    n.dwInfoFlags = NIIF_INFO;
    copyCut(n.szInfoTitle, 64, Widen(title));
    copyCut(n.szInfo, 256, Widen(text));
    ::Shell_NotifyIconW(NIM_MODIFY, &n);
  }
};

// The window procedure reaches the tray through this one process-wide reference.
std::atomic<TrayState*> gTray{nullptr};

void openConsoleTask(TrayState& t) {
  t.tasks.Go([a = t.a] {
    if (auto r = a->openConsole(); !r) a->logf("tray: open console: " + r.error().message());
  });
}

void showMenu(TrayState& t) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  // Computed here, on the window's thread: the menu waits for it (at most the header's limit).
  auto v = t.a->look();
  UINT actions = v.available ? MF_STRING : (MF_STRING | MF_DISABLED | MF_GRAYED);
  ::AppendMenuW(menu, MF_STRING | MF_DISABLED | MF_GRAYED, 0, Widen(v.header).c_str());
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, actions, kCmdOpen, L"Open Fernhollow");
  ::AppendMenuW(menu, actions, kCmdBackup, L"Back up now");
  ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  ::AppendMenuW(menu, MF_STRING, kCmdQuit, L"Quit");

  ::SetForegroundWindow(t.hwnd);
  POINT pt{};
  ::GetCursorPos(&pt);
  UINT cmd = static_cast<UINT>(::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, pt.x, pt.y, 0, t.hwnd, nullptr));
  // Without this message the menu may not close when the user clicks elsewhere.
  ::PostMessageW(t.hwnd, WM_NULL, 0, 0);
  switch (cmd) {
    case kCmdOpen: openConsoleTask(t); break;
    case kCmdBackup:
      t.tasks.Go([a = t.a, tp = &t] {
        auto r = a->backupNow();
        std::string text = backupNowText(r);
        if (!r || r->problem) a->logf("tray: " + text);  // a start is logged by backupNow
        tp->notify("Fernhollow", text);
      });
      break;
    case kCmdQuit: ::DestroyWindow(t.hwnd); break;
    default: break;
  }
  ::DestroyMenu(menu);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TrayState* t = gTray.load();
  switch (msg) {
    case WM_DESTROY: ::PostQuitMessage(0); return 0;
    case kCallbackMessage:
      if (!t) return 0;
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: showMenu(*t); break;
        case WM_LBUTTONDBLCLK: openConsoleTask(*t); break;
        default: break;
      }
      return 0;
    case kFailedMessage: {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
      if (t) t->notify("Fernhollow", *text);
      return 0;
    }
    default:
      if (t && t->taskbarCreated != 0 && msg == t->taskbarCreated) {
        std::lock_guard lock(t->nidMu);
        ::Shell_NotifyIconW(NIM_ADD, &t->nid);
        return 0;
      }
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// Starts the default browser through the URL protocol handler, from the system folder so that
// no program of the current folder stands in for it.
Result<> openInBrowser(const std::string& url) {
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return OsError("GetSystemDirectoryW", LastError());
  std::wstring exe = std::wstring(sys) + L"\\rundll32.exe";
  // plainHttpURL has ruled out spaces and quotes, so the address stays one argument.
  std::wstring cmd = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + Widen(url);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return OsError("start rundll32", LastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Result<> launch(const std::string& url) {
  // Two quick choices of "Open Fernhollow" still make one window.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (HWND open = consoleWindow()) {
    raiseWindow(open);
    return {};
  }
  if (openWebView(url, L"Fernhollow")) return {};
  return openInBrowser(url);
}

}  // namespace

// Not inlined: GCC 12 then reports the cut branch, unreachable for a short constant, as an
// out-of-bounds read (-Warray-bounds).
[[gnu::noinline]] void copyCut(wchar_t* field, size_t units, std::wstring_view text) {
  if (units == 0) return;
  size_t n = text.size();
  if (n > units - 1) {
    n = units - 1;
    // A high surrogate whose partner would be cut off goes too.
    if (n > 0 && text.at(n - 1) >= 0xD800 && text.at(n - 1) <= 0xDBFF) n--;
  }
  std::copy_n(text.data(), n, field);
  field[n] = 0;
}

Result<HICON> iconFromICO(std::string_view data, int size) {
  auto img = pickIcoImage(data, size);
  if (!img) return img.error();
  auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(data.data() + img->offset));
  HICON h = ::CreateIconFromResourceEx(bytes, static_cast<DWORD>(img->length), TRUE, 0x00030000, size, size, 0);
  if (!h) return OsError("CreateIconFromResourceEx", LastError());
  return h;
}

HICON loadIcon(int size) {
  auto h = iconFromICO(iconICO(), size);
  if (h) return *h;
  return ::LoadIconW(nullptr, IDI_APPLICATION);
}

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
  Options o;
  o.endpointFile = endpointFile;
  o.logf = logf;
  o.now = std::move(now);
  o.launch = launch;
  // Owned for the life of the process: the window procedure reaches it through gTray.
  auto* t = new TrayState;
  t->a = std::make_shared<app>(std::move(o));
  gTray.store(t);

  HINSTANCE module = ::GetModuleHandleW(nullptr);
  HCURSOR cursor = ::LoadCursorW(nullptr, IDC_ARROW);
  int small = ::GetSystemMetrics(SM_CXSMICON);
  int large = ::GetSystemMetrics(SM_CXICON);
  t->hIcon = loadIcon(small > 0 ? small : 16);
  HICON bigIcon = loadIcon(large > 0 ? large : 32);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = module;
  wc.hIcon = bigIcon;
  wc.hCursor = cursor;
  wc.lpszClassName = kClassName;
  wc.hIconSm = t->hIcon;
  if (!::RegisterClassExW(&wc)) return OsError("RegisterClassExW", LastError());
  t->hwnd = ::CreateWindowExW(0, kClassName, L"Fernhollow", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, module, nullptr);
  if (!t->hwnd) return OsError("CreateWindowExW", LastError());
  t->taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");

  t->nid.cbSize = sizeof(NOTIFYICONDATAW);
  t->nid.hWnd = t->hwnd;
  t->nid.uID = kIconID;
  t->nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  t->nid.uCallbackMessage = kCallbackMessage;
  t->nid.hIcon = t->hIcon;
  copyCut(t->nid.szTip, 128, L"Fernhollow");
  {
    std::lock_guard lock(t->nidMu);
    if (!::Shell_NotifyIconW(NIM_ADD, &t->nid)) t->a->logf("tray: the notification area refused the icon");
  }

  // Runs that fail while the tray runs are announced in a balloon.
  std::jthread watcher([a = t->a, hwnd = t->hwnd](std::stop_token stop) {
    FailureWatch failures;
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      auto v = a->look();
      if (v.sources) {
        for (const auto& f : failures.observe(*v.sources)) {
          auto* text = new std::string(failureText(f));
          if (!::PostMessageW(hwnd, kFailedMessage, 0, reinterpret_cast<LPARAM>(text))) delete text;
        }
      }
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, kWatchInterval, [] { return false; });
    }
  });

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  watcher.request_stop();
  t->tasks.Join();  // a task may still show a balloon or open a console window
  closeWebViews();
  {
    std::lock_guard lock(t->nidMu);
    ::Shell_NotifyIconW(NIM_DELETE, &t->nid);
  }
  return {};
}

}  // namespace fh::tray
