/**
 * @file kivo_regex.h
 * @brief Regular expressions.
 *
 * Patterns are POSIX extended expressions as the PCRE2 POSIX wrapper reads them, compiled with
 * REG_NEWLINE. A regex object is used by one thread at a time (its captures live in it).
 */
#ifndef KIVO_REGEX_H_
#define KIVO_REGEX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* One captured group of one match; the list belongs to the regex object. */
typedef struct kivo_regex_capture {
  char *text;                      /* zero-terminated copy of the group */
  struct kivo_regex_capture *next; /* null at the end */
  uint64_t start;                  /* byte offsets in the whole subject */
  uint64_t end;                    /* exclusive */
} kivo_regex_capture_t;

/* A compiled pattern (handle type 16). */
typedef struct kivo_regex kivo_regex_t;

/**
 * @brief Starts the regular-expression module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_regex_init(void);
/** @brief Stops the regular-expression module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_regex_uninit(void);

/**
 * @brief Compiles a pattern.
 * @param pattern The expression; null fails.
 * @param nmatch  Capture slots per match, group 0 being the whole match; groups beyond it are
 *                not reported.
 * @return The object, owned by the caller (kivo_regex_destroy() or kivo_close_handle()); null for
 * a null pattern, when memory is exhausted, or when the pattern does not compile (an ERROR line
 * with the compiler's message).
 */
KIVO_API kivo_regex_t *kivo_regex_create_ex(const char *pattern, uint32_t nmatch);
/**
 * @brief kivo_regex_create_ex() with 100 capture slots.
 * @param pattern The expression; null fails.
 * @return As kivo_regex_create_ex().
 */
KIVO_API kivo_regex_t *kivo_regex_create(const char *pattern);
/**
 * @brief Frees the compiled pattern and its captures; null is ignored. Also reached through
 * kivo_close_handle().
 * @param re The object.
 */
KIVO_API void kivo_regex_destroy(kivo_regex_t *re);
/**
 * @brief Counts the groups taking part in all successive matches over @p subject.
 * Each match starts where the previous one ended (one byte on after an empty match), and each step
 * treats its position as the start of the subject.
 * @param re      The pattern.
 * @param subject The text.
 * @return The number of groups matched (group 0 included) over all matches; 0 when nothing
 * matches, for a null argument, or when memory is exhausted.
 */
KIVO_API uint32_t kivo_regex_match(kivo_regex_t *re, const char *subject);
/**
 * @brief The captured groups of all successive matches over @p subject, in order.
 * @param re      The pattern; the previous captures are released first.
 * @param subject The text; null releases the captures and gives null.
 * @return The first capture of a list owned by @p re (do not free it), valid until the next
 * kivo_regex_parse() or the destroy of @p re; offsets count bytes of the whole subject. Null when
 * nothing matches or for a null argument; when memory runs out the list ends early.
 */
KIVO_API kivo_regex_capture_t *kivo_regex_parse(kivo_regex_t *re, const char *subject);

KIVO_END_DECLS

#endif /* KIVO_REGEX_H_ */
