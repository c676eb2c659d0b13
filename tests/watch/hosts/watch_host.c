// Programs that deadlock (or only look as if they might) for the live watch
// of `derodu run`. Usage: watch_host MODE [N]. Each thread is named, so that
// the alert can be checked for names.
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t lock_b = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t scratch = PTHREAD_MUTEX_INITIALIZER;
static pthread_spinlock_t spin_a, spin_b;
static pthread_barrier_t both;

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

// A line after a lock: its holder is then surely holding it on record.
static void touch(void) {
  pthread_mutex_lock(&scratch);
  pthread_mutex_unlock(&scratch);
}

static pthread_t start(void* (*fn)(void*), void* arg, const char* name) {
  pthread_t t;
  pthread_create(&t, NULL, fn, arg);
  pthread_setname_np(t, name);
  return t;
}

// --- A-B / B-A ----------------------------------------------------------------
static void* take_ab(void* arg) {
  pthread_mutex_t* first = arg == NULL ? &lock_a : &lock_b;
  pthread_mutex_t* second = arg == NULL ? &lock_b : &lock_a;
  pthread_mutex_lock(first);
  touch();
  pthread_barrier_wait(&both);
  pthread_mutex_lock(second);  // never returns
  return NULL;
}

static void abba(void) {
  pthread_barrier_init(&both, NULL, 2);
  pthread_t l = start(take_ab, NULL, "left");
  pthread_t r = start(take_ab, &lock_b, "right");
  pthread_join(l, NULL);
  pthread_join(r, NULL);
}

// --- a default mutex locked again by its owner --------------------------------
static void relock(void) {
  pthread_mutex_lock(&lock_a);
  touch();
  pthread_mutex_lock(&lock_a);  // never returns
}

// --- spin locks in opposite orders ----------------------------------------------
static void* spin_ab(void* arg) {
  pthread_spinlock_t* first = arg == NULL ? &spin_a : &spin_b;
  pthread_spinlock_t* second = arg == NULL ? &spin_b : &spin_a;
  pthread_spin_lock(first);
  touch();
  pthread_barrier_wait(&both);
  pthread_spin_lock(second);  // spins for ever
  return NULL;
}

static void spin(void) {
  pthread_spin_init(&spin_a, PTHREAD_PROCESS_PRIVATE);
  pthread_spin_init(&spin_b, PTHREAD_PROCESS_PRIVATE);
  pthread_barrier_init(&both, NULL, 2);
  pthread_t l = start(spin_ab, NULL, "spin-left");
  pthread_t r = start(spin_ab, (void*)&spin_b, "spin-right");
  pthread_join(l, NULL);
  pthread_join(r, NULL);
}

// --- a forked child (no exec) that deadlocks ------------------------------------
static void forked(void) {
  pid_t child = fork();
  if (child == 0) {
    printf("@child %d\n", getpid());
    fflush(stdout);
    abba();
    _exit(0);
  }
  touch();
  int status;
  waitpid(child, &status, 0);
}

// --- heavy traffic on eight locks by four threads, then A-B / B-A ------------------
static pthread_mutex_t many[8];
static atomic_int traffic_on = 1;

static void* traffic(void* arg) {
  unsigned seed = (unsigned)(long)arg;
  while (atomic_load(&traffic_on)) {
    int i = (int)(rand_r(&seed) % 7), j = i + 1 + (int)(rand_r(&seed) % (7 - i));
    pthread_mutex_lock(&many[i]);  // always the lower index first: no deadlock
    pthread_mutex_lock(&many[j]);
    pthread_mutex_unlock(&many[j]);
    pthread_mutex_unlock(&many[i]);
  }
  return NULL;
}

static void busy(void) {
  for (int i = 0; i < 8; ++i) pthread_mutex_init(&many[i], NULL);
  pthread_t t[4];
  char name[16];
  for (long i = 0; i < 4; ++i) {
    snprintf(name, sizeof name, "traffic-%ld", i);
    t[i] = start(traffic, (void*)(i + 1), name);
  }
  pause_ms(2000);
  atomic_store(&traffic_on, 0);
  for (int i = 0; i < 4; ++i) pthread_join(t[i], NULL);
  abba();
}

// --- a cycle on record that a condition wait makes false, until it is signalled -----
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static sem_t sleeping;
static atomic_int woken = 0;

static void* sleeper(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock_a);
  touch();                      // surely holds a
  pthread_mutex_lock(&lock_b);  // its last line: the request for b, which it gets
  sem_post(&sleeping);
  while (!atomic_load(&woken)) pthread_cond_wait(&wake, &lock_b);  // b released without a line
  return NULL;  // never: taking b back blocks, as the blocker holds it
}

static void* blocker(void* arg) {
  (void)arg;
  sem_wait(&sleeping);
  pause_ms(100);  // the sleeper is in its wait by now
  pthread_mutex_lock(&lock_b);
  touch();                      // surely holds b: the sleeper's request now waits for it on record
  pthread_mutex_lock(&lock_a);  // blocks for real: the sleeper holds a
  return NULL;
}

static void condcycle(long ms) {
  sem_init(&sleeping, 0, 0);
  pthread_t s = start(sleeper, NULL, "sleeper");
  pthread_t b = start(blocker, NULL, "blocker");
  pause_ms(ms);
  atomic_store(&woken, 1);
  printf("@signalled\n");
  fflush(stdout);
  pthread_cond_signal(&wake);
  pthread_join(s, NULL);
  pthread_join(b, NULL);
}

// --- one lock held for a while, three threads waiting: no deadlock ----------------
static void* wait_for_a(void* arg) {
  (void)arg;
  pthread_mutex_lock(&lock_a);
  pthread_mutex_unlock(&lock_a);
  return NULL;
}

// Held for MS milliseconds, or (MS < 0) until standard input ends: the
// driver then decides how long, from what derodu says.
static void held(long ms) {
  pthread_mutex_lock(&lock_a);
  touch();
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) t[i] = start(wait_for_a, NULL, "waiter");
  if (ms >= 0) {
    pause_ms(ms);
  } else {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  pthread_mutex_unlock(&lock_a);
  for (int i = 0; i < 3; ++i) pthread_join(t[i], NULL);
}

// --- main holds big_lock and writes no line after its request; a thread waits for it ---
static pthread_mutex_t big_lock = PTHREAD_MUTEX_INITIALIZER;

static void* wait_for_big_lock(void* arg) {
  (void)arg;
  pthread_mutex_lock(&big_lock);
  pthread_mutex_unlock(&big_lock);
  return NULL;
}

// For MS milliseconds, or (MS < 0) until standard input ends.
static void big_lock_hang(long ms) {
  pthread_mutex_lock(&big_lock);
  pthread_t t = start(wait_for_big_lock, NULL, "waiter");
  printf("@waiter started\n");
  fflush(stdout);
  if (ms >= 0) {
    pause_ms(ms);
  } else {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  pthread_mutex_unlock(&big_lock);
  pthread_join(t, NULL);
}

// --- A-B / B-A beside N threads idle on a condition variable -----------------------
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;

static void* idle(void* arg) {
  (void)arg;
  pthread_mutex_lock(&idle_lock);
  for (;;) pthread_cond_wait(&never, &idle_lock);
  return NULL;
}

static void abba_beside_idle(long n) {
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 << 10);
  for (long i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, &small, idle, NULL) != 0) {
      fprintf(stderr, "cannot start thread %ld\n", i);
      exit(1);
    }
  }
  abba();
}

// --- a mutex relocked by its owner, which returns: computes, then unlocks ------------
// recursive: counted up; errorcheck: refused with EDEADLK. Either way no deadlock.
static void relock_returns(const char* type, long ms) {
  pthread_mutex_t m;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  int recursive = strcmp(type, "recursive") == 0;
  pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&m, &attributes);
  pthread_mutex_lock(&m);
  pthread_mutex_lock(&m);
  printf("@computing\n");
  fflush(stdout);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do clock_gettime(CLOCK_MONOTONIC, &now);  // the vDSO's: no system call, no lock
  while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
  if (recursive) pthread_mutex_unlock(&m);
  pthread_mutex_unlock(&m);
}

// --- a deadlock whose process ends by itself a little later ------------------------
static void* end_soon(void* arg) {
  pause_ms((long)arg);
  _exit(3);
}

// --- a ring of N threads, each holding its lock and waiting for the next's ---------
static pthread_mutex_t* ring;
static long ring_size;

static void* ring_member(void* arg) {
  long i = (long)arg;
  pthread_mutex_lock(&ring[i]);
  touch();
  pthread_barrier_wait(&both);
  pthread_mutex_lock(&ring[(i + 1) % ring_size]);
  return NULL;
}

static void ring_of(long n) {
  ring_size = n;
  ring = calloc((size_t)n, sizeof *ring);
  for (long i = 0; i < n; ++i) pthread_mutex_init(&ring[i], NULL);
  pthread_barrier_init(&both, NULL, (unsigned)n);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 << 10);
  for (long i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, &small, ring_member, (void*)i) != 0) {
      fprintf(stderr, "cannot start thread %ld\n", i);
      exit(1);
    }
  }
  pause();
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  long n = argc > 2 ? atol(argv[2]) : 0;
  printf("@pid %d\n", getpid());
  fflush(stdout);
  if (strcmp(mode, "abba") == 0) abba();
  else if (strcmp(mode, "relock") == 0) relock();
  else if (strcmp(mode, "spin") == 0) spin();
  else if (strcmp(mode, "fork") == 0) forked();
  else if (strcmp(mode, "busy") == 0) busy();
  else if (strcmp(mode, "condcycle") == 0) condcycle(n);
  else if (strcmp(mode, "held") == 0) held(n);
  else if (strcmp(mode, "held-until-eof") == 0) held(-1);
  else if (strcmp(mode, "big-lock") == 0) big_lock_hang(n);
  else if (strcmp(mode, "big-lock-until-eof") == 0) big_lock_hang(-1);
  else if (strcmp(mode, "abba-ends") == 0) {
    pthread_t t;
    pthread_create(&t, NULL, end_soon, (void*)n);
    abba();
  } else if (strcmp(mode, "ring") == 0) ring_of(n);
  else if (strcmp(mode, "recursive") == 0 || strcmp(mode, "errorcheck") == 0) relock_returns(mode, n);
  else if (strcmp(mode, "abba-idle") == 0) abba_beside_idle(n);
  else {
    fprintf(stderr, "usage: watch_host abba|relock|spin|fork|busy|condcycle MS|held MS|abba-ends MS|ring N|recursive MS|"
                    "errorcheck MS|abba-idle N|held-until-eof|big-lock MS|big-lock-until-eof\n");
    return 2;
  }
  return 0;
}
