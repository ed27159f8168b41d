// Loaded into fhagent by the kill suite (LD_PRELOAD) to stop it inside a write to its state
// database. Once the file named by FH_HOLD_STORE_WRITE exists, holding a count N, the N-th
// write from then on into a SQLite write-ahead log ("….db-wal") never returns: the writing
// thread waits there for good, still holding the transaction, and "<that file>.held" names the
// write. Every other write goes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_int seen;

// Whether fd is open on a write-ahead log; its path goes to `path`.
static int isLog(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return n > 7 && strcmp(path + n - 7, ".db-wal") == 0;
}

static void maybeHold(int fd, size_t size, long long offset) {
  const char* arm = getenv("FH_HOLD_STORE_WRITE");
  if (arm == NULL) return;
  int a = open(arm, O_RDONLY | O_CLOEXEC);
  if (a < 0) return;
  char text[32] = {0};
  ssize_t got = read(a, text, sizeof text - 1);
  close(a);
  char path[4096];
  if (!isLog(fd, path, sizeof path)) return;
  int want = got > 0 ? atoi(text) : 1;
  if (atomic_fetch_add(&seen, 1) + 1 != (want > 0 ? want : 1)) return;
  char held[4096];
  snprintf(held, sizeof held, "%s.held", arm);
  int h = open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (h >= 0) {
    dprintf(h, "write %d of %zu bytes at offset %lld into %s\n", want, size, offset, path);
    close(h);
  }
  for (;;) pause();
}

// The next definition of `name` after this library's (libc's, or a sanitizer's in between).
static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  ssize_t (*real)(int, const void*, size_t, off64_t);
  void* p = next("pwrite64");
  memcpy(&real, &p, sizeof p);  // ISO C has no cast from an object pointer to a function pointer
  maybeHold(fd, n, (long long)off);
  return real(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  ssize_t (*real)(int, const void*, size_t, off_t);
  void* p = next("pwrite");
  memcpy(&real, &p, sizeof p);
  maybeHold(fd, n, (long long)off);
  return real(fd, buf, n, off);
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t (*real)(int, const void*, size_t);
  void* p = next("write");
  memcpy(&real, &p, sizeof p);
  maybeHold(fd, n, -1);
  return real(fd, buf, n);
}
