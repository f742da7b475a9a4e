/**
 * @file kivo_regex.h
 * @brief Regular expressions.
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

KIVO_API bool kivo_regex_init(void);
KIVO_API void kivo_regex_uninit(void);

/* `nmatch` capture slots per match, group 0 being the whole match. */
KIVO_API kivo_regex_t *kivo_regex_create_ex(const char *pattern, uint32_t nmatch);
KIVO_API kivo_regex_t *kivo_regex_create(const char *pattern);
KIVO_API void kivo_regex_destroy(kivo_regex_t *re);
/* Number of groups matched over all successive matches in `subject`. */
KIVO_API uint32_t kivo_regex_match(kivo_regex_t *re, const char *subject);
/* Captures of all successive matches, or null; valid until the next parse or
 * the destroy of `re`. */
KIVO_API kivo_regex_capture_t *kivo_regex_parse(kivo_regex_t *re, const char *subject);

KIVO_END_DECLS

#endif /* KIVO_REGEX_H_ */
