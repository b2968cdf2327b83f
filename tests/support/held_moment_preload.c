/* Holds one moment of a process open for a test, preloaded into it (LD_PRELOAD).
 *
 * A file-system step of the shell that takes a few milliseconds (the copy of a folder beginning,
 * a rename) is the moment at which another program's start, or a power cut, does its harm. A test
 * names the step by a path suffix; when the process reaches it the first time, the library makes
 * the file "held" in HELD_MOMENT_DIR and waits until the test makes "release" there:
 *
 *   HELD_MOMENT_OPEN    hold before the first open(2) of a path that ends with this text;
 *   HELD_MOMENT_RENAME  hold after the first rename(2) whose new path ends with this text.
 *
 * The library takes itself out of the environment at once, so that the programs the process
 * starts run without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char open_suffix[4096];
static char rename_suffix[4096];
static char folder[4096];
static int open_done;
static int rename_done;

static void copy_variable(const char* name, char* out, size_t size) {
  const char* value = getenv(name);
  if (value && strlen(value) < size) strcpy(out, value);
}

__attribute__((constructor)) static void take_the_moments(void) {
  copy_variable("HELD_MOMENT_OPEN", open_suffix, sizeof open_suffix);
  copy_variable("HELD_MOMENT_RENAME", rename_suffix, sizeof rename_suffix);
  copy_variable("HELD_MOMENT_DIR", folder, sizeof folder);
  unsetenv("LD_PRELOAD");
}

static int ends_with(const char* path, const char* suffix) {
  const size_t n = strlen(path);
  const size_t m = strlen(suffix);
  return m > 0 && n >= m && strcmp(path + n - m, suffix) == 0;
}

static void hold(void) {
  char held[4200];
  char release[4200];
  snprintf(held, sizeof held, "%s/held", folder);
  snprintf(release, sizeof release, "%s/release", folder);
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (access(release, F_OK) != 0) nanosleep(&pause, NULL);
}

static int should_hold(const char* path, const char* suffix, int* done) {
  if (!path || !folder[0] || !ends_with(path, suffix)) return 0;
  return __atomic_exchange_n(done, 1, __ATOMIC_SEQ_CST) == 0;
}

static int open_with(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = (mode_t)va_arg(args, int);
  if (should_hold(path, open_suffix, &open_done)) hold();
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with("open64", path, flags, args);
  va_end(args);
  return fd;
}

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const int done = real(from, to);
  if (done == 0 && should_hold(to, rename_suffix, &rename_done)) hold();
  return done;
}
