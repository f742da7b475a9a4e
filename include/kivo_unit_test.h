/**
 * @file kivo_unit_test.h
 * @brief A minimal registry and runner for test cases of the library's
 * callers, with a coloured report on standard output (ANSI escapes).
 *
 * Cases are registered and run from one thread: the registry has no lock.
 */
#ifndef KIVO_UNIT_TEST_H_
#define KIVO_UNIT_TEST_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief A test body: sets `*failed` to true to report a failure. */
typedef void (*kivo_unit_test_fn_t)(bool *failed);

/**
 * @brief Appends a case to the registry.
 * @param suite_name suite name; at most 108 characters are kept (null as "").
 * @param case_name case name; at most 108 characters are kept (null as "").
 * @param function the test body; must not be null.
 * @return the case's record (opaque; the runner frees it), or null when
 *         `function` is null or memory is exhausted.
 */
KIVO_API void *kivo_unit_test_add_test_case(const char *suite_name, const char *case_name,
                                            kivo_unit_test_fn_t function);
/**
 * @brief Runs and removes every registered case in registration order,
 * printing the report: each case with RUN and PASSED or FAILED, then the
 * failed cases (most recent first) or "all test cases passed.". Cases that
 * a body registers while the run goes on run in the same run. Afterwards
 * the registry is empty.
 */
KIVO_API void kivo_unit_test_run(void);
/**
 * @brief Prints a message in white, then resets the colour.
 * @return what the formatted print returned (the message's length, or a
 *         negative value on an output error).
 */
KIVO_API int kivo_unit_test_output(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a message in bold red, then resets the colour.
 * @return what the formatted print returned (the message's length, or a
 *         negative value on an output error).
 */
KIVO_API int kivo_unit_test_error_message(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

KIVO_END_DECLS

#endif /* KIVO_UNIT_TEST_H_ */
