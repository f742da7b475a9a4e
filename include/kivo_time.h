/**
 * @file kivo_time.h
 * @brief Calendar time: the system clock, the 22-byte time record in local
 * time or UTC, strftime and ISO 8601 text, setting the clock and watching
 * for changes of it.
 *
 * Time-outs never use this clock (see kivo_systick.h). The local zone is
 * the C library's: the "TZ" environment variable or the system's zone
 * file; a change of either is seen within a second (at once for "TZ").
 */
#ifndef KIVO_TIME_H_
#define KIVO_TIME_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief A point of the calendar clock. */
typedef struct kivo_sys_time {
  int64_t sec;   /**< seconds since 1970-01-01 00:00:00 UTC */
  uint32_t usec; /**< microseconds, 0 to 999 999 */
} kivo_sys_time_t;

/** @brief A broken-down time: eleven 16-bit fields, 22 bytes. */
typedef struct kivo_time_record {
  uint16_t year;        /**< the full year */
  uint16_t month;       /**< 1 to 12 */
  uint16_t day_of_week; /**< 1 (Sunday) to 7 (Saturday) */
  uint16_t day_of_year; /**< 1 to 366 */
  uint16_t day;         /**< day of the month, 1 to 31 */
  uint16_t hour;        /**< 0 to 23 */
  uint16_t minute;      /**< 0 to 59 */
  uint16_t second;      /**< 0 to 60 */
  uint16_t millisecond; /**< 0 to 999 */
  int16_t bias;     /**< the local standard time's distance from UTC in minutes, west positive */
  int16_t daylight; /**< 0 from every function that fills a record; see kivo_time_from_sys_time() */
} kivo_time_record_t;

/** @brief The size of the per-thread text buffers of kivo_time_format()
 * and kivo_time_get_iso8601_str(). */
#define KIVO_TIME_TEXT_SIZE 128

/** @brief Called by the change monitor after each change of the system time. */
typedef void (*kivo_time_change_callback_t)(void);

/** @brief The calendar clock in whole seconds.
 * @return The current seconds since the epoch. */
KIVO_API int64_t kivo_time_get_ctime(void);

/** @brief Fills `time` with the current calendar time.
 * @return false when `time` is null or the clock cannot be read. */
KIVO_API bool kivo_time_get(kivo_sys_time_t *time);

/**
 * @brief Sets the calendar clock, then flushes the file systems and writes
 * the time into the hardware clock ("hwclock -w -f /dev/rtc", whose result
 * is ignored). Needs the privilege to set the clock.
 * @return whether the clock was set; false for a null `time` or a
 * microsecond count above 999 999.
 */
KIVO_API bool kivo_time_set(const kivo_sys_time_t *time);

/** @brief The current time as a local record (bias = zone offset, daylight = 0).
 * @return false for a null record or a failed conversion. */
KIVO_API bool kivo_time_get_localtime(kivo_time_record_t *record);
/** @brief The current time as a UTC record; bias still holds the local zone
 * offset, daylight is 0. @return false for a null record or a failed conversion. */
KIVO_API bool kivo_time_get_gmtime(kivo_time_record_t *record);

/** @brief Converts `time` into a UTC record (bias and daylight 0,
 * millisecond = usec / 1000). @return false on null arguments or a time
 * outside the record's years. */
KIVO_API bool kivo_time_to_sys_time(const kivo_sys_time_t *time, kivo_time_record_t *record);
/** @brief Converts `time` into a local record (bias = zone offset, daylight
 * 0). @return false on null arguments or a failed conversion. */
KIVO_API bool kivo_time_to_local_time(const kivo_sys_time_t *time, kivo_time_record_t *record);

/**
 * @brief Converts a record read as local time into `time` (first argument);
 * usec = millisecond * 1000.
 *
 * The record's daylight field is the daylight-saving hint: positive for
 * summer time, negative or 0 for "unknown" (the zone's rules decide), so a
 * record made by kivo_time_to_local_time() converts back to the same second
 * in summer and in winter. Without a hint the answer depends only on the
 * record and the zone: a wall time that occurs twice (the hour repeated when
 * summer time ends) gives the first of its two instants, and one that does
 * not occur (the hour skipped when it begins) is read with the offset in
 * force before the change. Out-of-range fields are normalised as mktime(3)
 * does; the bias field is not read.
 * @return false on null arguments or when the time cannot be represented.
 */
KIVO_API bool kivo_time_from_sys_time(kivo_sys_time_t *time, const kivo_time_record_t *record);

/** @brief The local zone's offset.
 * @return The local standard time's distance from UTC in minutes, west
 * positive (index 9 of a local record). */
KIVO_API int64_t kivo_time_utc_offset(void);

/**
 * @brief Formats a time with a strftime(3) pattern.
 * @param seconds The time in seconds since the epoch, or null for now.
 * @param local true for local time, false for UTC.
 * @param format The strftime pattern; null gives an empty text. Each
 * conversion is the C library's strftime(3) of the broken-down time, so
 * "%s" is the C library's too: it reads the fields as local time, and for a
 * UTC text (`local` false) it is off by the local zone's offset. Use the
 * seconds themselves instead.
 * @param buffer Where the text goes, or null for the calling thread's own
 * 128-byte buffer (then `size` is ignored), valid until the same thread calls
 * this function again.
 * @param size The size of `buffer` including the terminator.
 * @return The buffer; it holds an empty string when the text did not fit or
 * the conversion failed. Null only when a caller's buffer of size 0 was given.
 */
KIVO_API char *kivo_time_format(const int64_t *seconds, bool local, const char *format,
                                char *buffer, size_t size);

/**
 * @brief Formats as kivo_time_format() does into the caller's buffer.
 * @return The number of characters written; 0 when the text did not fit (or
 * is empty), and also for a size of 0 without buffer. A negative KIVO_ERRLN
 * value for a negative size, a size of 0 with a buffer, or a positive size
 * without one.
 */
KIVO_API int32_t kivo_time_print(char *buffer, int32_t size, const int64_t *seconds,
                                 const char *format, bool local);

/**
 * @brief The ISO 8601 text of a time: "YYYY-MM-DDTHH:MM:SS" followed, for
 * local time, by the instant's own distance from UTC ("+08:00", "-03:30",
 * daylight saving included) and, for UTC, by "Z" when there is room.
 * @param seconds The time, or null for now.
 * @param buffer The caller's buffer or null for the calling thread's second
 * 128-byte buffer (then `size` is ignored).
 * @return The buffer; an empty string when the text (with its offset, for
 * local time) did not fit. Null only for a caller's buffer of size 0.
 */
KIVO_API char *kivo_time_get_iso8601_str(const int64_t *seconds, bool local, char *buffer,
                                         size_t size);

/**
 * @brief Starts the thread "time_change_monitor_proc", which calls
 * `callback` (may be null) within about a second after each setting of the
 * system time, by this library or by anybody else. It runs until the
 * library stops (kivo_sys_uninit()).
 * @return 0 when started; -1 when it runs already; -2 or -3 when its timer
 * descriptor cannot be made or armed; -4 when the thread cannot start.
 */
KIVO_API int32_t kivo_time_monitor_change(kivo_time_change_callback_t callback);

KIVO_END_DECLS

#endif /* KIVO_TIME_H_ */
