/* A stand-in for the product family's process watchdog library, for tests
 * and local use. A process registers with a timeout in seconds and must
 * strobe within it; when it misses, the watcher reports it on standard error
 * (and aborts the process when WATCHPROCESS_ACTION=abort).
 *
 * For tests: WATCHPROCESS_LOG=<file> appends one line per call, and
 * WATCHPROCESS_FAIL=<op>[,<op>...] makes those operations return -1. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Exported calls share one registration with a single background thread, all under wp_lock.
   Registering stops and joins any earlier watcher, records the timeout and start time, then starts
   a new thread, which sleeps on wp_cond until the last strobe plus the timeout. A strobe moves
   that start time and wakes the thread to work out a new deadline. Unregistering, or unloading the
   library, clears the registration and waits for the thread to end. */
#define WP_API __attribute__((visibility("default")))

static pthread_mutex_t wp_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wp_cond;
static pthread_once_t wp_once = PTHREAD_ONCE_INIT;
static pthread_t wp_thread;
static int wp_running;      /* watcher thread exists */
static int wp_registered;   /* guarded by wp_lock */
static unsigned wp_seconds; /* guarded by wp_lock */
/* Start of the current period on the monotonic clock, guarded by wp_lock. */
static struct timespec wp_last_strobe;

static void wp_init_cond(void) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  /* Deadlines are built from CLOCK_MONOTONIC readings, so the wait must use that clock too; the
     default realtime clock would misread them. */
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&wp_cond, &a);
  pthread_condattr_destroy(&a);
}

static void wp_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void wp_log(const char *fmt, ...) {
  const char *path = getenv("WATCHPROCESS_LOG");
  if (path == NULL || *path == '\0') return;
  FILE *f = fopen(path, "a");
  if (f == NULL) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

static int wp_should_fail(const char *op) {
  const char *list = getenv("WATCHPROCESS_FAIL");
  if (list == NULL) return 0;
  size_t n = strlen(op);
  /* A hit counts only as a whole list entry: in "unregister,strobe" the search for "register"
     lands after "un", where the preceding character is no comma, so it is skipped. */
  for (const char *p = list; (p = strstr(p, op)) != NULL; p += n) {
    int starts = p == list || p[-1] == ',';
    int ends = p[n] == '\0' || p[n] == ',';
    if (starts && ends) return 1;
  }
  return 0;
}

static void *wp_watch(void *arg) {
  (void)arg;
  pthread_mutex_lock(&wp_lock);
  while (wp_registered) {
    struct timespec deadline = wp_last_strobe;
    deadline.tv_sec += wp_seconds;
    int rc = pthread_cond_timedwait(&wp_cond, &wp_lock, &deadline);
    if (rc == ETIMEDOUT && wp_registered) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec ||
          (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        fprintf(stderr, "watchprocess: process %d missed its strobe (timeout %u s)\n",
                (int)getpid(), wp_seconds);
        const char *action = getenv("WATCHPROCESS_ACTION");
        if (action != NULL && strcmp(action, "abort") == 0) abort();
        /* Starts a new period, so a process that stays silent is reported once per timeout (with 5
           s: at about 5, 10, 15) instead of in a tight loop. */
        wp_last_strobe = now;
      }
    }
  }
  pthread_mutex_unlock(&wp_lock);
  return NULL;
}

static void wp_stop_watcher(void) {
  pthread_mutex_lock(&wp_lock);
  wp_registered = 0;
  pthread_cond_broadcast(&wp_cond);
  int running = wp_running;
  wp_running = 0;
  pthread_mutex_unlock(&wp_lock);
  /* Joined after releasing wp_lock, which the watcher needs to leave its wait and exit; joining
     under the lock would deadlock. */
  if (running) pthread_join(wp_thread, NULL);
}

WP_API int watch_process_register(int flags, uint16_t seconds) {
  wp_log("register %d %u", flags, (unsigned)seconds);
  if (wp_should_fail("register")) return -1;
  /* Rejected before the old watcher is stopped, so an existing registration survives. */
  if (seconds == 0) return -2;
  pthread_once(&wp_once, wp_init_cond);
  wp_stop_watcher();
  /* Held across pthread_create, so the new thread cannot test wp_registered until the state is
     settled. */
  pthread_mutex_lock(&wp_lock);
  wp_registered = 1;
  wp_seconds = seconds;
  clock_gettime(CLOCK_MONOTONIC, &wp_last_strobe);
  int rc = pthread_create(&wp_thread, NULL, wp_watch, NULL);
  wp_running = rc == 0;
  if (rc != 0) wp_registered = 0;
  pthread_mutex_unlock(&wp_lock);
  return rc == 0 ? 0 : -3;
}

#ifndef WATCHPROCESS_WITHOUT_STROBE
WP_API int watch_process_strobe(void) {
  wp_log("strobe");
  if (wp_should_fail("strobe")) return -1;
  pthread_mutex_lock(&wp_lock);
  int registered = wp_registered;
  if (registered) {
    clock_gettime(CLOCK_MONOTONIC, &wp_last_strobe);
    pthread_cond_broadcast(&wp_cond);
  }
  pthread_mutex_unlock(&wp_lock);
  return registered ? 0 : -4;
}
#endif

WP_API int watch_process_unregister(void) {
  /* Returns 0 even when nothing was registered. */
  wp_log("unregister");
  if (wp_should_fail("unregister")) return -1;
  wp_stop_watcher();
  return 0;
}

WP_API const char *watch_process_error_string(int rc) {
  switch (rc) {
    case 0:
      return "success";
    case -1:
      return "failure requested";
    case -2:
      return "zero timeout";
    case -3:
      return "cannot start the watcher";
    case -4:
      return "not registered";
    default:
      return "unknown error";
  }
}

WP_API int watch_process_unregister_cmd(void) { return watch_process_unregister(); }

/* Ends the thread before its code can be unmapped. */
__attribute__((destructor)) static void wp_unload(void) { wp_stop_watcher(); }
