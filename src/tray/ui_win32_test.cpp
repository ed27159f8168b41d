#include <windows.h>

#include <gtest/gtest.h>

#include "tray/icon.h"
#include "tray/win32.h"

namespace fh::tray {
namespace {

int iconWidth(HICON h) {
  ICONINFO info{};
  if (!::GetIconInfo(h, &info)) return 0;
  BITMAP bm{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

TEST(TrayWin32, ProgramIconComesInEverySize) {
  for (int size : {16, 32, 48}) {
    SCOPED_TRACE(size);
    auto h = iconFromICO(iconICO(), size);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(iconWidth(*h), size);
    ::DestroyIcon(*h);
  }
  auto bad = iconFromICO(std::string_view("\0\0\1\0\0\0", 6), 16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ico has no images");
  EXPECT_NE(loadIcon(16), nullptr);
}

TEST(TrayWin32, FixedFieldsKeepTheirTerminatingZero) {
  struct Case {
    const wchar_t* text;
    size_t units;
    const wchar_t* want;
  };
  static const Case kCases[] = {
      {L"Fernhollow", 128, L"Fernhollow"},
      {L"Fernhollow", 5, L"Fern"},
      {L"abcd", 5, L"abcd"},
      {L"ab\xD83D\xDE00", 4, L"ab"},  // the pair would lose its second half: both go
      {L"ab\xD83D\xDE00", 5, L"ab\xD83D\xDE00"},
      {L"", 1, L""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.units));
    wchar_t field[128];
    std::fill(std::begin(field), std::end(field), L'x');
    copyCut(field, c.units, c.text);
    EXPECT_EQ(std::wstring(field), c.want);
  }
}

TEST(TrayWin32, WithoutTheWebViewRuntimeNoWindowOpens) {
  // The test machine has no WebView2 loader: the tray must learn that at once, so that the
  // console goes to the default browser instead.
  EXPECT_FALSE(openWebView("http://127.0.0.1:1/?token=00", L"Fernhollow"));
  EXPECT_EQ(consoleWindow(), nullptr);
}

}  // namespace
}  // namespace fh::tray
