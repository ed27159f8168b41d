// Windows pieces of the tray that tests reach directly (Windows platform files only).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace fh::tray {

// An icon of `size` pixels square from the ICO bytes, using the image closest to that size.
Result<HICON> iconFromICO(std::string_view data, int size);
// The program's icon of `size` pixels; the system's application icon when the ICO fails.
HICON loadIcon(int size);

// Copies `text` into a fixed UTF-16 field of `units` units, cut so that the last unit is always
// the terminating zero and no surrogate pair is split.
void copyCut(wchar_t* field, size_t units, std::wstring_view text);

// Opens `url` in a window of its own over the WebView2 runtime; false when the runtime or its
// loader is missing or the window could not be created. Blocks until that is known.
bool openWebView(const std::string& url, const std::wstring& title);
// Closes every window openWebView opened and waits for their threads; for the tray's exit,
// once nothing opens another.
void closeWebViews();
// The console window's handle while it is open, else null.
HWND consoleWindow();
// Brings a window forward, restoring it when minimised; nothing for a null handle.
void raiseWindow(HWND h);

}  // namespace fh::tray
