/* A stand-in for bcryptprimitives.dll, which Wine 8 lacks and Go's runtime (kopia.exe) loads
 * for ProcessPrng, its source of random bytes. Answers from BCryptGenRandom. Built and placed
 * into a test Wine prefix's system32 by scripts/wine-e2e.sh; never shipped.
 *   x86_64-w64-mingw32-gcc -shared -O2 -o bcryptprimitives.dll bcryptprimitives.c -lbcrypt */
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
  while (len > 0) {
    ULONG n = len > 0x40000000 ? 0x40000000 : (ULONG)len;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
    data += n;
    len -= n;
  }
  return TRUE;
}
