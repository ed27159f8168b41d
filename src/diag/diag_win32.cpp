/*
 * Asks Windows for the DNS host name and converts it to a narrow string, or returns empty on
 * failure.
 */
#include <windows.h>

#include "base/utf16.h"
#include "diag/diag.h"

namespace fh::diag {

std::string Hostname() {
  wchar_t buf[256];
  // Goes in as the buffer's capacity and comes back as the name's length without its terminator.
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace fh::diag
