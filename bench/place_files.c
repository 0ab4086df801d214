// Places N files of 1 KiB into DEST/dNNN/ (200 folders) from T threads, each file given a time and
// mode through its handle, in one of three ways:
//   rename   created in a staging folder, then renamed into place (a restore's way today)
//   tmpfile  created unnamed in the destination folder (O_TMPFILE), linked into place once complete
//   direct   created in place (the floor: nothing guards a half-written file)
// Usage: place_files MODE DEST STAGING N THREADS
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* mode;
static const char* dest;
static const char* staging;
static int files, threads;
static char content[1024];

static void fail(const char* what, const char* path) {
  perror(what);
  fprintf(stderr, "  at %s\n", path);
  exit(1);
}

static void finish(int fd, const char* path) {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  if (write(fd, content, sizeof content) != (ssize_t)sizeof content) fail("write", path);
  if (futimens(fd, times) || fchmod(fd, 0644)) fail("time and mode", path);
}

static void* work(void* arg) {
  char from[512], to[512];
  for (int i = (int)(long)arg; i < files; i += threads) {
    snprintf(to, sizeof to, "%s/d%03d/f%06d", dest, i % 200, i);
    if (!strcmp(mode, "rename")) {
      snprintf(from, sizeof from, "%s/t%06d", staging, i);
      int fd = open(from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) fail("open", from);
      finish(fd, from);
      close(fd);
      if (rename(from, to)) fail("rename", to);
    } else if (!strcmp(mode, "tmpfile")) {
      snprintf(from, sizeof from, "%s/d%03d", dest, i % 200);
      int fd = open(from, O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
      if (fd < 0) fail("open O_TMPFILE", from);
      finish(fd, to);
      snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
      if (linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW)) fail("linkat", to);
      close(fd);
    } else {
      int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) fail("open", to);
      finish(fd, to);
      close(fd);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: place_files rename|tmpfile|direct DEST STAGING N THREADS\n");
    return 2;
  }
  mode = argv[1], dest = argv[2], staging = argv[3], files = atoi(argv[4]), threads = atoi(argv[5]);
  if (threads < 1 || threads > 64 || files < 1) return 2;
  char dir[512];
  mkdir(dest, 0755);
  mkdir(staging, 0700);
  for (int d = 0; d < 200; d++) {
    snprintf(dir, sizeof dir, "%s/d%03d", dest, d);
    mkdir(dir, 0755);
  }
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pthread_t th[64];
  for (long t = 0; t < threads; t++) pthread_create(&th[t], NULL, work, (void*)t);
  for (int t = 0; t < threads; t++) pthread_join(th[t], NULL);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%-8s %d files, %d threads: %.2f s\n", mode, files, threads,
         (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}
