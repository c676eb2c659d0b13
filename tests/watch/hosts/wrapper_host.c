// A program with a lock wrapper of its own, my_lock(), called from two
// places: brief_caller() waits BRIEF_MS for the lock, long_caller() until
// the run has sampled its stack. Every wait goes through the same call in
// my_lock, so only a stack tells the callers apart. Usage: wrapper_host BRIEF_MS.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t big_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t scratch = PTHREAD_MUTEX_INITIALIZER;

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

__attribute__((noinline)) void my_lock(pthread_mutex_t* m) { pthread_mutex_lock(m); }
__attribute__((noinline)) void my_unlock(pthread_mutex_t* m) { pthread_mutex_unlock(m); }

// A line after a lock: its holder is then surely holding it on record.
static void touch(void) {
  pthread_mutex_lock(&scratch);
  pthread_mutex_unlock(&scratch);
}

__attribute__((noinline)) void* brief_caller(void* arg) {
  (void)arg;
  my_lock(&big_lock);
  my_unlock(&big_lock);
  return NULL;
}

__attribute__((noinline)) void* long_caller(void* arg) {
  (void)arg;
  my_lock(&big_lock);
  my_unlock(&big_lock);
  return NULL;
}

static pthread_t start(void* (*fn)(void*), const char* name) {
  pthread_t t;
  pthread_create(&t, NULL, fn, NULL);
  pthread_setname_np(t, name);
  return t;
}

// Whether the run's context beside this process's trace has a sampled stack yet.
static int stack_sampled(void) {
  const char* dir = getenv("DERODU_TRACE_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/lock.info.%d.context", dir != NULL && *dir ? dir : "/tmp", (int)getpid());
  FILE* f = fopen(path, "r");
  if (f == NULL) return 0;
  char line[1 << 14];
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, "{\"wait_stack\":") != NULL;
  fclose(f);
  return found;
}

// Held until the waiter's stack is in the context (or a minute, for a run
// that samples nothing): a loaded machine only makes the wait longer.
__attribute__((noinline)) void hold_until_sampled(void) {
  my_lock(&big_lock);
  touch();
  pthread_t t = start(long_caller, "long-waiter");
  for (int i = 0; i < 6000 && !stack_sampled(); ++i) pause_ms(10);
  my_unlock(&big_lock);
  pthread_join(t, NULL);
}

static void hold_briefly(long ms) {
  my_lock(&big_lock);
  touch();
  pthread_t t = start(brief_caller, "brief-waiter");
  pause_ms(ms);
  my_unlock(&big_lock);
  pthread_join(t, NULL);
}

int main(int argc, char** argv) {
  printf("@pid %d\n@lock %p\n", (int)getpid(), (void*)&big_lock);
  fflush(stdout);
  hold_briefly(argc > 1 ? atol(argv[1]) : 100);
  hold_until_sampled();
  return 0;
}
