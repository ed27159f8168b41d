/*
 * Cancels the watched context when Windows reports a console event such as Ctrl+C, through a
 * handler registered while the SignalWatch lives.
 */
#include <windows.h>

#include <mutex>
#include <optional>

#include "base/signals.h"

namespace fh {
namespace {
// Guards g_ctx: Windows runs the handler on a thread of its own, which may overlap the constructor
// or destructor.
std::mutex g_mu;
std::optional<Context> g_ctx;

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_mu);
      if (g_ctx) g_ctx->Cancel();
      return TRUE;
    }
    default: return FALSE;
  }
}
}  // namespace

struct SignalWatch::Impl {};

SignalWatch::SignalWatch(Context ctx) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_mu);
    g_ctx = ctx;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(g_mu);
  g_ctx.reset();
}

}  // namespace fh
