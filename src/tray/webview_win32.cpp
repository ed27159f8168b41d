// The console window over the WebView2 runtime, reached through its loader DLL. Only the few
// interface members the window uses are declared, in their places in the interfaces' tables.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/thread_group.h"
#include "base/utf16.h"
#include "tray/win32.h"

namespace fh::tray {

namespace {

// Calls go through the table by position, so the order of members is binding and those never
// called here hold slots. With IUnknown's three at 0 to 2, put_AreDevToolsEnabled sits at 12;
// dropping or swapping a line above it would call another function.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
};

// The real interface goes on after Navigate. Members behind the last one called may be left out,
// since they shift no earlier slot.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
};

// The event members take plain IUnknown pointers because they only fill slots: get_CoreWebView2
// must stay at 25, counted from 0 with IUnknown's three.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};

using CreateEnvironmentFunc = HRESULT(STDAPICALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder, IUnknown* options,
                                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Handler compares these with the id the runtime asks for; a wrong value would make QueryInterface
// refuse the handler.
constexpr GUID kEnvironmentHandlerIID = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID kControllerHandlerIID = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr int kMoveFocusProgrammatic = 0;
constexpr const wchar_t* kConsoleClass = L"FernhollowConsoleWindow";

// A completion handler that calls a function; reference counted as COM asks.
template <class Iface, class Arg>
class Handler final : public Iface {
 public:
  // `fn` may hold references to the locals of consoleThread, so it must run while that frame is
  // alive.
  Handler(const GUID& iid, std::function<void(HRESULT, Arg*)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Iface*>(this);
      // A pointer handed out by QueryInterface carries a reference of its own, which the receiver
      // releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Tells the runtime S_OK whatever happened; a failed creation travels through the variables that
  // `fn` sets.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, Arg* result) override {
    fn_(hr, result);
    return S_OK;
  }

 private:
  GUID iid_;
  std::function<void(HRESULT, Arg*)> fn_;
  // Starts at one for the code that called `new`, which must call Release once when it has passed
  // the handler on.
  std::atomic<ULONG> refs_{1};
};

// The handle is stored before the flag is set, and the flag is cleared before the handle, so a
// reader that sees the flag does not meet a handle not yet stored.
std::atomic<HWND> gConsole{nullptr};
std::atomic<bool> gConsoleOpen{false};

// Every console window open now, each served by a thread of gWindowThreads until it closes.
std::mutex gWindowsMu;
std::set<HWND> gWindows;
ThreadGroup gWindowThreads;

// The controller of the window on this thread, for resizing.
thread_local ICoreWebView2Controller* tController = nullptr;

LRESULT CALLBACK consoleProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SIZE:
      // Still null while CreateWindowExW and the controller's creation send their messages;
      // consoleThread sets the first bounds itself.
      if (tController) {
        RECT r;
        ::GetClientRect(hwnd, &r);
        tController->put_Bounds(r);
      }
      return 0;
    // Ends the message loop of this window's thread only; the tray's own loop runs on.
    case WM_DESTROY: ::PostQuitMessage(0); return 0;
    default: return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

// The loader from the program's own folder or the system's, never from the current folder.
HMODULE loadLoader() {
  return ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                          LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The window's thread: reports once through `created`, then serves the window until it closes.
void consoleThread(std::string url, std::wstring title, std::promise<bool> created) {
  // A promise takes one value and throws on a second. The flag makes later reports do nothing,
  // such as the one in the catch block after success was already reported.
  bool reported = false;
  auto report = [&](bool ok) {
    if (!reported) {
      reported = true;
      created.set_value(ok);
    }
  };
  try {
    HMODULE loader = loadLoader();
    if (!loader) return report(false);
    // Through the generic function type, which any function pointer may be cast to and from.
    auto create = reinterpret_cast<CreateEnvironmentFunc>(
        reinterpret_cast<void (*)()>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) return report(false);
    // WebView2 needs a single-threaded apartment with a message loop. The result is kept because
    // only a successful call, S_FALSE included, may be paired with CoUninitialize.
    HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = consoleProc;
    wc.hInstance = module;
    wc.hIcon = ::LoadIconW(module, MAKEINTRESOURCEW(1));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kConsoleClass;
    wc.hIconSm = wc.hIcon;
    ::RegisterClassExW(&wc);  // an earlier window registered it already: fine
    constexpr int kWidth = 1024, kHeight = 760;
    // Centres the window on the primary screen: 1920 by 1080 gives x = 448 and y = 160. On 800 by
    // 600 both come out negative (-112 and -80) and become 0, which keeps the title bar in reach.
    int x = (::GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
    int y = (::GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    HWND hwnd = ::CreateWindowExW(0, kConsoleClass, title.c_str(), WS_OVERLAPPEDWINDOW, x > 0 ? x : 0, y > 0 ? y : 0,
                                  kWidth, kHeight, nullptr, nullptr, module, nullptr);
    if (!hwnd) return report(false);

    ICoreWebView2Controller* controller = nullptr;
    bool failed = false;
    auto* onController =
        new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>(
            kControllerHandlerIID, [&](HRESULT hr, ICoreWebView2Controller* c) {
              if (FAILED(hr) || !c) {
                failed = true;
                return;
              }
              // The runtime lends the controller for the length of the callback; this reference
              // keeps it until the Release at the end of the thread.
              c->AddRef();
              controller = c;
            });
    auto* onEnvironment =
        new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>(
            kEnvironmentHandlerIID, [&](HRESULT hr, ICoreWebView2Environment* env) {
              // Second step of the chain: the environment arrives, asks for a controller in this
              // window, and onController ends the wait. A failure at either step sets `failed`, or
              // the loop below would wait on.
              if (FAILED(hr) || !env || FAILED(env->CreateCoreWebView2Controller(hwnd, onController))) failed = true;
            });
    // No browser folder, no user-data folder: the runtime's own defaults.
    if (FAILED(create(nullptr, nullptr, nullptr, onEnvironment))) failed = true;
    onEnvironment->Release();

    // Creation completes through this thread's messages.
    MSG msg;
    // Both handlers run inside DispatchMessageW on this thread, so `controller` and `failed` need
    // no lock. When `create` itself failed, the loop is skipped.
    while (!controller && !failed && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Released only after the wait, since the environment's handler passes this raw pointer on
    // during it.
    onController->Release();
    ICoreWebView2* view = nullptr;
    // The window was never shown, so a failure up to here leaves nothing on screen and the caller
    // can turn to the browser.
    if (!controller || FAILED(controller->get_CoreWebView2(&view)) || !view) {
      if (controller) {
        controller->Close();
        controller->Release();
      }
      ::DestroyWindow(hwnd);
      if (SUCCEEDED(co)) ::CoUninitialize();
      return report(false);
    }

    // Published before the report: launch holds its mutex until openWebView returns, so the next
    // choice finds this window instead of making a second. closeWebViews likewise finds it in
    // gWindows.
    gConsole.store(hwnd);
    gConsoleOpen.store(true);
    {
      std::lock_guard lock(gWindowsMu);
      gWindows.insert(hwnd);
    }
    // Success means that the web view exists, not that the page has loaded; a later navigation
    // error does not lead to the browser.
    report(true);
    tController = controller;
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->Release();
    }
    RECT r;
    ::GetClientRect(hwnd, &r);
    // Any WM_SIZE so far found no controller, so the view gets its first size here.
    controller->put_Bounds(r);
    view->Navigate(Widen(url).c_str());
    ::ShowWindow(hwnd, SW_SHOW);
    raiseWindow(hwnd);
    // Gives the page the keyboard without a click; raising the window alone focuses only the
    // frame.
    controller->MoveFocus(kMoveFocusProgrammatic);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    {
      // Taken out first, so that closeWebViews posts nothing to a handle whose window is already
      // destroyed.
      std::lock_guard lock(gWindowsMu);
      gWindows.erase(hwnd);
    }
    gConsoleOpen.store(false);
    gConsole.store(nullptr);
    tController = nullptr;
    // COM objects must be let go before CoUninitialize ends their apartment, and on the thread
    // that made them.
    view->Release();
    controller->Close();
    controller->Release();
    if (SUCCEEDED(co)) ::CoUninitialize();
  } catch (...) {
    // Whatever went wrong, the caller falls back to the browser.
    report(false);
  }
}

}  // namespace

// Blocks until consoleThread has reported, then leaves the window to that thread. False means that
// no window stays open.
bool openWebView(const std::string& url, const std::wstring& title) {
  std::promise<bool> created;
  auto result = created.get_future();
  // A promise can only be moved; the shared pointer keeps the lambda copyable. The future was
  // taken beforehand because the local promise is empty after the move.
  gWindowThreads.Go([url, title, created = std::make_shared<std::promise<bool>>(std::move(created))] {
    consoleThread(url, title, std::move(*created));
  });
  return result.get();
}

void closeWebViews() {
  {
    std::lock_guard lock(gWindowsMu);
    // A window can be destroyed only by its own thread, so it is asked to close: WM_CLOSE leads to
    // DestroyWindow, WM_DESTROY and the end of its loop.
    for (HWND h : gWindows) ::PostMessageW(h, WM_CLOSE, 0, 0);
  }
  // Waits with the mutex released, because each thread needs it to erase its window; joining under
  // the lock would deadlock.
  gWindowThreads.Join();
}

HWND consoleWindow() {
  // If the window closes between the two loads the result may be null, which callers already take
  // as no window.
  return gConsoleOpen.load() ? gConsole.load() : nullptr;
}

void raiseWindow(HWND h) {
  // A minimized window needs SW_RESTORE, as SW_SHOW would leave it minimized; for others SW_SHOW
  // keeps size and position.
  if (!h) return;
  ::ShowWindow(h, ::IsIconic(h) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(h);
  ::SetActiveWindow(h);
}

}  // namespace fh::tray
