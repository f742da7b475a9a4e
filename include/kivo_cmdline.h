/**
 * @file kivo_cmdline.h
 * @brief Table-driven command-line options: a parser that stores values
 * straight into the caller's variables and an aligned usage listing.
 *
 * The caller describes its options in a static array of records ending with
 * KIVO_CMDLINE_OPTION_END. Arguments are never permuted and long names are
 * never abbreviated: "--log" matches a record named "log" but "--lo" does not.
 */
#ifndef KIVO_CMDLINE_H_
#define KIVO_CMDLINE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief The value is a flag: the destination is a one-byte bool set to true. */
#define KIVO_CMDLINE_OPTION_FLAG 1u
/** @brief The value is an integer: the destination is an int32_t. */
#define KIVO_CMDLINE_OPTION_INT 2u
/** @brief The value is a string: the destination is a const char * into argv. */
#define KIVO_CMDLINE_OPTION_STRING 3u

/** @brief One option of a table. */
typedef struct kivo_cmdline_option {
  const char *short_names; /**< each character is a short letter; null for none */
  const char *long_name;   /**< without the two dashes; null for none */
  const char *value_name;  /**< placeholder shown for the value ("FILE"); null for a flag */
  const char *description; /**< help text of the usage listing */
  uint32_t type;           /**< KIVO_CMDLINE_OPTION_FLAG, _INT or _STRING */
  void *dest;              /**< the caller's variable that receives the value */
} kivo_cmdline_option_t;

/** @brief The record that ends every table. */
#define KIVO_CMDLINE_OPTION_END \
  { 0, 0, 0, 0, 0, 0 }

/**
 * @brief Parses argv[1..argc-1] against `options`, storing each value into
 * its record's destination.
 *
 * Short options may be clustered ("-vd") and take a value attached ("-n5")
 * or as the next argument ("-n 5"); long options take "--name=value" or
 * "--name value". A value is taken from the next argument only when it does
 * not begin with '-'; a missing value is logged at ERROR and the
 * destination is left alone. After a bare "--" every argument is
 * positional. Integers convert as atoi does, clamped to the int32_t range.
 * String values point into `argv`; nothing is allocated.
 *
 * @param argc The argument count; argument 0 (the program name) is never examined.
 * @param argv The argument vector.
 * @param options The option table, ending with KIVO_CMDLINE_OPTION_END.
 * @param skip_unmatched true to skip arguments that match no option silently;
 * false to fail on them with "invalid option %s".
 * @return A bit mask with bit i set when argument i was positional. On
 * failure a negative KIVO_ERRLN value (read the result as int32_t), logged
 * at ERROR: more than 32 arguments, a record without destination or with a
 * bad type, a short letter followed by another option letter where a value
 * is expected, an unmatched option. Values of options before the failing
 * argument are already stored. A positional argument at index 31 sets the
 * sign bit: callers that need a sign test must not allow one there.
 *
 * Thread-safe as long as the destinations are not shared.
 */
KIVO_API uint32_t kivo_cmdline_option_parse(int argc, char **argv,
                                            const kivo_cmdline_option_t *options,
                                            bool skip_unmatched);

/**
 * @brief Prints the usage listing of `options` to standard output: one line
 * per record, "  " + option text + padding + description, every description
 * four columns past the longest option text.
 *
 * Invalid records (a value name without short or long name) are skipped
 * with a WARN. An option text longer than 1023 characters is cut. A null
 * table prints nothing.
 */
KIVO_API void kivo_cmdline_option_print(const kivo_cmdline_option_t *options);

/**
 * @brief Counts the records of a table.
 * @return The number of records before the terminator, invalid ones
 * included; 0 for a null table.
 */
KIVO_API uint32_t kivo_cmdline_option_count(const kivo_cmdline_option_t *options);

KIVO_END_DECLS

#endif /* KIVO_CMDLINE_H_ */
