// Logging: foreground lines on standard output, the system log in the
// background, loggers and hex dumps.
#include "kivo_log.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "kivo_internal.h"
#include "kivo_mem.h"

namespace {

// Indexed by the level itself, 0 to 7, so callers clamp first. kNames below starts at level 2:
// kNames[2], "WARN", is level 4, the same level as kTags[4].
const char *const kTags[8] = {"L0", "L1", "fatal", "error", "warn", "info", "trace", "debug"};
const char *const kNames[6] = {"FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};

// Its level of 0 means "no threshold of its own", so kivo_vlog falls back to the global level. A
// null logger argument also ends up here.
kivo_logger_t default_logger = {nullptr, nullptr, 0, true, true, true, true};
std::atomic<kivo_logger_t *> logger_list{nullptr};
// level_print tests this only for null. Any non-null value sends its text to the system log even
// in the foreground.
std::atomic<kivo_logger_t *> added_logger{nullptr};
// Filled by kivo_log_init, which has to run before hex_pair or kivo_log_buf read digits from here.
// level_buf formats its bytes itself and does not need the table.
char hex_table[256][3];

int clamp_level(int level) { return level < 0 ? 0 : (level > 7 ? 7 : level); }

// Builds a mask with bit n set for each level n that passes. Level 3 gives (1 << 4) - 1 = 0x0F, so
// levels 0 to 3 pass; 7 and above give all eight bits.
int mask_for(int level) {
  if (level < 0) return 0;
  if (level >= 7) return 0xFF;
  return (1 << (level + 1)) - 1;
}

// Local time of day; the broken-down time is recomputed once per second per
// thread, since the zone lookup is the costly part of a line.
bool local_time(int *h, int *m, int *s, int *ms) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return false;
  // Starts at -1 so that a thread's first call fills cached_tm.
  thread_local time_t cached_sec = -1;
  thread_local struct tm cached_tm;
  if (tv.tv_sec != cached_sec) {
    // The C library rebuilds its zone state in tzset() under a lock of its
    // own that the race detector cannot see; ours makes the order visible.
    static std::mutex tz_mu;
    {
      std::lock_guard<std::mutex> lock(tz_mu);
      // localtime_r is not required to read the zone settings itself, so tzset runs before it.
      tzset();
    }
    time_t sec = tv.tv_sec;
    if (localtime_r(&sec, &cached_tm) == nullptr) return false;
    // Stored only after the conversion succeeded; a failed one is tried again on the next call
    // instead of serving a stale time.
    cached_sec = tv.tv_sec;
  }
  *h = cached_tm.tm_hour;
  *m = cached_tm.tm_min;
  *s = cached_tm.tm_sec;
  *ms = (int)(tv.tv_usec / 1000);
  return true;
}

// Appends with a bounded format into what is left of buf.
void append(char *buf, size_t size, size_t *used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void append(char *buf, size_t size, size_t *used, const char *fmt, ...) {
  // Stops when only the terminator's byte is left, and keeps the subtractions below from wrapping.
  if (*used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length it wanted, not what it wrote, so the advance is capped to leave
  // *used on the terminator. With size 10, *used 6 and six characters to add, three are written
  // and *used becomes 9.
  int n = vsnprintf(buf + *used, size - *used, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *used += (size_t)n < size - *used ? (size_t)n : size - *used - 1;
}

// Decoration of a line: bounded, never formatted with printf.
class Prefix {
 public:
  // used_ never exceeds this, so kMax - used_ cannot wrap. Text past the limit is cut silently,
  // and no terminator is written: readers must use size().
  static constexpr size_t kMax = 1024;
  explicit Prefix(char *buf) : buf_(buf) {}
  void put(const char *s) {
    size_t n = strlen(s);
    if (n > kMax - used_) n = kMax - used_;
    memcpy(buf_ + used_, s, n);
    used_ += n;
  }
  void number(int v) {
    char tmp[16];
    char *e = tmp + sizeof(tmp);
    char *p = e;
    // Negating as unsigned keeps the smallest int valid, whose positive value does not fit an int.
    // The digits are then written from the end of tmp backwards: -42 stores 2, 4, then the sign.
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    do {
      *--p = (char)('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    put_n(p, (size_t)(e - p));
  }
  void stamp(int h, int m, int s, int ms) {
    // Exactly 13 characters with no terminator, such as "09:05:03.007 ", hence put_n with a size
    // rather than put.
    char t[13] = {two(h, 0),
                  two(h, 1),
                  ':',
                  two(m, 0),
                  two(m, 1),
                  ':',
                  two(s, 0),
                  two(s, 1),
                  '.',
                  (char)('0' + ms / 100 % 10),
                  (char)('0' + ms / 10 % 10),
                  (char)('0' + ms % 10),
                  ' '};
    put_n(t, sizeof(t));
  }
  bool ends_with(char c) const { return used_ > 0 && buf_[used_ - 1] == c; }
  const char *data() const { return buf_; }
  size_t size() const { return used_; }

 private:
  static char two(int v, int digit) { return (char)('0' + (digit == 0 ? v / 10 % 10 : v % 10)); }
  void put_n(const char *s, size_t n) {
    if (n > kMax - used_) n = kMax - used_;
    memcpy(buf_ + used_, s, n);
    used_ += n;
  }
  char *buf_;  // at least kMax bytes
  size_t used_ = 0;
};

void emit_stdout(const char *text) {
  fputs(text, stdout);
  // Flushed per line so that output shows at once even when stdout is a pipe or a file.
  fflush(stdout);
}

int log_level_from_str(const char *str) {
  RVON(str, kivo_log_level);
  size_t b = 0, e = strlen(str);
  while (b < e && isspace((unsigned char)str[b])) ++b;
  while (e > b && isspace((unsigned char)str[e - 1])) --e;
  for (int i = 0; i < 6; ++i) {
    // Comparing lengths first rejects prefixes and longer words such as "WARNING". " warn " is
    // trimmed to four characters, matches index 2 and returns level 4.
    if (e - b == strlen(kNames[i]) && strncasecmp(str + b, kNames[i], e - b) == 0) return i + 2;
  }
  // Unknown or blank text yields the current level, so setting it leaves the threshold as it was.
  return KIVO_LOG_LEVEL_NOW();
}

// Applies no threshold and adds no tag or newline; the caller's format supplies the line end. The
// level matters only on the system log path.
int32_t level_print(int level, const char *format, va_list args) {
  char *text = nullptr;
  // On failure the content of text is undefined, so it must not be freed.
  if (vasprintf(&text, format, args) < 0) return 0;
  if (added_logger.load() == nullptr && !kivo::internal::is_background()) {
    int h, m, s, ms;
    char stamp[32] = "";
    if (local_time(&h, &m, &s, &ms))
      snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03d ", h, m, s, ms);
    // Stamp and text leave together under the stream's lock; no C++ string
    // that could throw on the way out of a C call.
    flockfile(stdout);
    // The stream lock is recursive, so these calls can take it again while this thread holds it.
    fputs(stamp, stdout);
    fputs(text, stdout);
    fflush(stdout);
    funlockfile(stdout);
  } else {
    kivo::internal::syslog_send(level, text);
  }
  free(text);
  return 0;
}

int32_t level_buf(int level, const char *text, const void *data, uint32_t length) {
  char buf[1024];
  size_t used = 0;
  buf[0] = '\0';
  if (text != nullptr && text[0] != '\0') append(buf, sizeof(buf), &used, "%s ", text);
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Each byte takes three characters, so starting at 1020 or less leaves room for a whole one plus
  // the terminator in 1024. Without text, 341 bytes fit; the rest are dropped without a mark.
  for (uint32_t i = 0; bytes != nullptr && i < length && used <= 1020; ++i) {
    append(buf, sizeof(buf), &used, "%02x ", bytes[i]);
  }
  buf[used] = '\0';
  if (kivo::internal::is_background()) {
    char line[1100];
    snprintf(line, sizeof(line), "%s\n", buf);
    kivo::internal::syslog_send(level, line);
  } else {
    int h, m, s, ms;
    // Without a clock reading this line is dropped, whereas level_print and kivo_vlog still write
    // theirs without a stamp.
    if (!local_time(&h, &m, &s, &ms)) return 0;
    char line[1100];
    snprintf(line, sizeof(line), "%02d:%02d:%02d.%03d %s\n", h, m, s, ms, buf);
    emit_stdout(line);
  }
  return 0;
}

void open_system_log() { kivo::internal::syslog_open(kivo::internal::short_name()); }

}  // namespace

namespace kivo::internal {
// Points into the static table: the caller must not free it, and it stays valid.
const char *hex_pair(uint8_t byte) { return hex_table[byte]; }
int log_level_parse(const char *text) { return log_level_from_str(text); }
const char *log_level_name(int level) {
  // Levels outside 2 to 7 take the nearest name: 0 gives "FATAL" and 9 gives "DEBUG".
  return kNames[(level < 2 ? 2 : (level > 7 ? 7 : level)) - 2];
}
}  // namespace kivo::internal

extern "C" {

// A plain int rather than a std::atomic, so the writers below go through __atomic_store_n.
int kivo_log_level = KIVO_LOG_LEVEL_INFO;
kivo_logger_t *_kivo_default_logger_ = &default_logger;

// Returns 0 once the line is handed on, -1 for a disabled logger, -2 for a level above the
// threshold and -3 when a long line finds no memory.
int32_t kivo_vlog(kivo_logger_t *logger, int level, const char *file, int line, const char *func,
                  const char *format, va_list args) {
  if (logger == nullptr) logger = &default_logger;
  if (!logger->enabled) return -1;
  int threshold = logger->level != 0 ? logger->level : KIVO_LOG_LEVEL_NOW();
  // Smaller numbers are more severe: with a threshold of 5, a level 6 message is dropped.
  if (level > threshold) return -2;

  // The decoration is at most Prefix::kMax bytes, built without printf: it is
  // the per-line cost every message pays.
  // Lines are built on the stack, kept small for threads with small stacks.
  char stack[Prefix::kMax + 512];
  // The prefix writes straight into the line buffer. Even at its full 1024 bytes it leaves 512 for
  // the message, newline and terminator.
  Prefix pre(stack);
  bool background = kivo::internal::is_background();
  // In the background, stamp, name and tag are left out; the level goes to syslog_send as an
  // argument instead.
  if (!background) {
    int h, m, s, ms;
    if (local_time(&h, &m, &s, &ms)) pre.stamp(h, m, s, ms);
    pre.put(logger->name ? logger->name : kivo::internal::short_name());
    pre.put(".");
    pre.put(kTags[clamp_level(level)]);
    pre.put(" ");
  }
  if (logger->show_file || logger->show_func || logger->show_line) {
    pre.put("[");
    if (logger->show_file) pre.put(file ? file : "");
    if (logger->show_line) {
      // The colon is needed only after an earlier item: all three give "[a.cc:42:main] ", the line
      // alone "[42] ".
      if (!pre.ends_with('[')) pre.put(":");
      pre.number(line);
    }
    if (logger->show_func) {
      if (!pre.ends_with('[')) pre.put(":");
      pre.put(func ? func : "");
    }
    pre.put("] ");
  }

  // Most messages fit the stack buffer; a longer one is formatted again into
  // a block of its measured size.
  char *buf = stack;
  size_t size = sizeof(stack);
  va_list again;
  // The first vsnprintf uses up args, so the copy for a second pass must be taken before it.
  va_copy(again, args);
  int n = vsnprintf(buf + pre.size(), size - pre.size() - 1, format, args);
  if (n < 0) n = 0;
  // One byte is held back for the newline. With a 36-byte prefix the limit is 1499: a message of
  // 1498 fits the stack buffer exactly, while one of 1499 moves to a block of 36 + 1499 + 2 bytes.
  if ((size_t)n >= size - pre.size() - 1) {
    size = pre.size() + (size_t)n + 2;
    buf = static_cast<char *>(kivo_mem_alloc(size));
    if (buf == nullptr) {
      va_end(again);
      return -3;
    }
    // pre still points at the stack buffer, so the decoration has to be carried over.
    memcpy(buf, pre.data(), pre.size());
    vsnprintf(buf + pre.size(), size - pre.size() - 1, format, again);
  }
  va_end(again);
  size_t used = pre.size() + (size_t)n;
  // The newline overwrites the terminator left by vsnprintf, so a new one follows.
  buf[used++] = '\n';
  buf[used] = '\0';
  if (background) {
    kivo::internal::syslog_send(clamp_level(level), buf);
  } else {
    emit_stdout(buf);
  }
  if (buf != stack) kivo_mem_free(buf);
  return 0;
}

int32_t kivo_log(kivo_logger_t *logger, int level, const char *file, int line, const char *func,
                 const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = kivo_vlog(logger, level, file, line, func, format, ap);
  va_end(ap);
  return r;
}

int32_t kivo_log_buf(kivo_logger_t *logger, int level, const char *file, int line, const char *func,
                     const char *text, const void *data, uint32_t length) {
  size_t text_len = text ? strlen(text) : 0;
  // 3 * length cannot overflow a 64-bit size for a 32-bit length; the text
  // length is checked against the rest.
  size_t dump = 3 * (size_t)length + 100 + 1;
  // Keeps the sum below from wrapping to a small size. The 101 extra bytes cover the "[length] "
  // head, the space after the text and the terminator.
  if (text_len > SIZE_MAX - dump) return -3;
  size_t size = text_len + dump;
  char *buf = static_cast<char *>(kivo_mem_alloc(size));
  if (buf == nullptr) {
    KIVO_ERROR("no memory for a dump of %u bytes", length);
    return -3;
  }
  size_t used = 0;
  append(buf, size, &used, "[%u] ", length);
  if (text_len > 0) append(buf, size, &used, "%s ", text);
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Null data gives a line with just the length and the text.
  for (uint32_t i = 0; bytes != nullptr && i < length; ++i) {
    if (i > 0) buf[used++] = ' ';
    buf[used++] = hex_table[bytes[i]][0];
    buf[used++] = hex_table[bytes[i]][1];
  }
  buf[used] = '\0';
  // Passed as an argument to "%s", so percent signs in the caller's text are not read as a format.
  int32_t r = kivo_log(logger, level, file, line, func, "%s", buf);
  kivo_mem_free(buf);
  return r;
}

kivo_logger_t *kivo_logger_create(const char *name, bool enabled, int32_t level, bool show_file,
                                  bool show_func, bool show_line) {
  auto *logger = static_cast<kivo_logger_t *>(kivo_mem_alloc(sizeof(kivo_logger_t)));
  RVON(logger, NULL);
  if (name != nullptr) {
    size_t n = strlen(name);
    logger->name = static_cast<char *>(kivo_mem_alloc(n + 1));
    if (logger->name == nullptr) {
      // The logger is not in the list yet, so it can be freed directly.
      kivo_mem_free(logger);
      KIVO_DEBUG("%s", "RVON(logger,NULL) failed");
      return nullptr;
    }
    memcpy(logger->name, name, n + 1);
  }
  logger->level = level;
  logger->enabled = enabled;
  logger->show_file = show_file;
  logger->show_func = show_func;
  logger->show_line = show_line;
  // The fields are complete before the logger is published. A failed exchange reloads head, so
  // next is set again on each try and concurrent creators lose no entry.
  kivo_logger_t *head = logger_list.load();
  do {
    logger->next = head;
  } while (!logger_list.compare_exchange_weak(head, logger));
  return logger;
}

void kivo_log_level_set(int level) {
  __atomic_store_n(&kivo_log_level, level, __ATOMIC_RELAXED);
  // Keeps the system log's mask in step with the threshold; changing one alone would make the two
  // filters disagree.
  kivo::internal::syslog_set_mask(mask_for(level));
}

void kivo_log_level_set_as_str(const char *text) { kivo_log_level_set(log_level_from_str(text)); }

bool kivo_log_init(void) try {
  open_system_log();
  const char *env = getenv("KIVO_LOG_LEVEL");
  // With the variable unset, neither the threshold nor the mask is touched here.
  if (env != nullptr) kivo_log_level_set_as_str(env);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    // High digit first: byte 0xa7 takes digits[10] and digits[7], giving "a7".
    hex_table[i][0] = digits[i >> 4];
    hex_table[i][1] = digits[i & 15];
    hex_table[i][2] = '\0';
  }
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_log_uninit(void) try {
  // Traced before the close, while the system log is still open.
  KIVO_TRACE("");
  kivo::internal::syslog_close();
}
KIVO_CATCH_ALL()

#define KIVO_LEVEL_FUNCS_(name, level)                                               \
  int32_t kivo_log_##name(const char *format, ...) {                                 \
    va_list ap;                                                                      \
    va_start(ap, format);                                                            \
    int32_t r = level_print(level, format, ap);                                      \
    va_end(ap);                                                                      \
    return r;                                                                        \
  }                                                                                  \
  int32_t kivo_log_buf_##name(const char *text, const void *data, uint32_t length) { \
    return level_buf(level, text, data, length);                                     \
  }

KIVO_LEVEL_FUNCS_(debug, KIVO_LOG_LEVEL_DEBUG)
KIVO_LEVEL_FUNCS_(trace, KIVO_LOG_LEVEL_TRACE)
KIVO_LEVEL_FUNCS_(info, KIVO_LOG_LEVEL_INFO)
KIVO_LEVEL_FUNCS_(warn, KIVO_LOG_LEVEL_WARN)
KIVO_LEVEL_FUNCS_(error, KIVO_LOG_LEVEL_ERROR)
KIVO_LEVEL_FUNCS_(fatal, KIVO_LOG_LEVEL_FATAL)

int32_t kivo_log_print_buf(const void *data, uint32_t length) {
  return level_buf(KIVO_LOG_LEVEL_TRACE, nullptr, data, length);
}

int32_t kivo_log_add_logger(kivo_logger_t *logger) {
  // Null is accepted and returns level_print to standard output in the foreground.
  added_logger.store(logger);
  return 0;
}

bool kivo_debug_init(void) try {
  KIVO_TRACE("%s\n", __func__);
  open_system_log();
  const char *env = getenv("KIVO_LOG_LEVEL");
  if (env != nullptr) {
    for (int i = 0; i < 6; ++i) {
      // Compared without trimming, unlike log_level_from_str: a value with spaces around it
      // matches nothing and leaves the level alone.
      if (strcasecmp(env, kNames[i]) == 0)
        __atomic_store_n(&kivo_log_level, i + 2, __ATOMIC_RELAXED);
    }
  }
  // Runs whether or not the variable was set, so the mask also matches a level chosen earlier.
  kivo::internal::syslog_set_mask(mask_for(KIVO_LOG_LEVEL_NOW()));
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_debug_uninit(void) try {
  KIVO_TRACE("%s\n", __func__);
  kivo::internal::syslog_close();
}
KIVO_CATCH_ALL()

}  // extern "C"
