/**
 * @file kivo_serial.h
 * @brief Serial ports on terminal devices: line settings (custom rates too), non-blocking reads
 * with a small read-ahead, writes within a time budget, modem lines, communication events and
 * traffic tracing. A port is opened at most once on the machine: a lock file guards it across
 * processes and a list of open handles within the process.
 */
#ifndef KIVO_SERIAL_H_
#define KIVO_SERIAL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** Parity values for kivo_serial_open and kivo_serial_set_parity. */
enum {
  KIVO_SERIAL_PARITY_NONE = 0,
  KIVO_SERIAL_PARITY_ODD = 1,
  KIVO_SERIAL_PARITY_EVEN = 2,
  KIVO_SERIAL_PARITY_MARK = 3,
  KIVO_SERIAL_PARITY_SPACE = 4
};

/** Modem control bits for kivo_serial_get_mcb and kivo_serial_set_mcb. */
enum {
  KIVO_SERIAL_MCB_DSR = 1,
  KIVO_SERIAL_MCB_DTR = 2,
  KIVO_SERIAL_MCB_RTS = 3,
  KIVO_SERIAL_MCB_CTS = 4,
  KIVO_SERIAL_MCB_DCD = 5,
  KIVO_SERIAL_MCB_RI = 6,
  KIVO_SERIAL_MCB_BREAK = 7 /* set only */
};

/** Communication event bits for the comm mask and kivo_serial_wait_comm_event. */
#define KIVO_SERIAL_EV_RXCHAR 0x001u
#define KIVO_SERIAL_EV_RXFLAG 0x002u
#define KIVO_SERIAL_EV_TXEMPTY 0x004u
#define KIVO_SERIAL_EV_CTS 0x008u
#define KIVO_SERIAL_EV_DSR 0x010u
#define KIVO_SERIAL_EV_RLSD 0x020u
#define KIVO_SERIAL_EV_BREAK 0x040u
#define KIVO_SERIAL_EV_ERR 0x080u
#define KIVO_SERIAL_EV_RING 0x100u

/** The operations of a serial port as a table, so that applications can plug
 * other port implementations behind one interface. */
typedef struct kivo_serial_port_if {
  kivo_handle_t (*open)(const char *port_name, uint32_t baudrate, uint8_t bytesize,
                        uint8_t stopbits, int32_t parity);
  void (*close)(kivo_handle_t handle);
  kivo_handle_t (*is_opened)(const char *port_name);
  int32_t (*reopen)(kivo_handle_t handle);
  int32_t (*set_baudrate)(kivo_handle_t handle, uint32_t baudrate);
  int32_t (*set_bytesize)(kivo_handle_t handle, int32_t bytesize);
  int32_t (*set_stopbits)(kivo_handle_t handle, int32_t stopbits);
  int32_t (*set_parity)(kivo_handle_t handle, int32_t parity);
  int32_t (*read)(kivo_handle_t handle, void *buffer, uint32_t size, uint32_t *read_count);
  int32_t (*write)(kivo_handle_t handle, const void *buffer, uint32_t size);
  int32_t (*flush)(kivo_handle_t handle);
  int32_t (*purge)(kivo_handle_t handle, bool rx, bool tx);
  bool (*get_mcb)(kivo_handle_t handle, int32_t bit);
  void (*set_mcb)(kivo_handle_t handle, int32_t bit, bool value);
} kivo_serial_port_if_t;

/** @brief The library's own ports as a table: each entry calls the
 * kivo_serial_* function of the same name (close calls kivo_close_handle
 * unless the handle is null). */
KIVO_API extern const kivo_serial_port_if_t KIVO_DEFAULT_SERIAL_PORT_IF_IMPL;

/** @brief Creates the module's list of open ports. @return false when memory
 * is exhausted. Called by kivo_init. */
KIVO_API bool kivo_serial_init(void);
/** @brief Releases the module's list. Called by kivo_uninit. */
KIVO_API void kivo_serial_uninit(void);

/**
 * @brief Opens and configures a serial port.
 * @param port_name device path, for example "/dev/ttyS0"; symbolic links are
 *        followed to find the device node that the lock file names.
 * @param baudrate a standard rate, or any other value applied as a custom rate.
 * @param bytesize 5, 6, 7; any other value gives 8 data bits.
 * @param stopbits 2 for two stop bits; any other value gives one.
 * @param parity KIVO_SERIAL_PARITY_*; other values mean none.
 * @return the handle (close with kivo_close_handle or kivo_serial_close), or
 *         null when the port is open already in this or another process, the
 *         device cannot be opened, is not a terminal or refuses the settings.
 * Thread-safe.
 */
KIVO_API kivo_handle_t kivo_serial_open(const char *port_name, uint32_t baudrate, int32_t bytesize,
                                        int32_t stopbits, int32_t parity);
/** @brief Closes the port and releases its lock file. A null handle is ignored. */
KIVO_API void kivo_serial_close(kivo_handle_t handle);
/** @brief Looks for a port of this process on the same device node.
 * @param port_name any name of the device (links are followed).
 * @return the open handle, or null when the device is not open here.
 * Thread-safe. */
KIVO_API kivo_handle_t kivo_serial_is_opened(const char *port_name);
/**
 * @brief Closes and opens the device again by its port name; line settings,
 * the lock and the read-ahead stay as they were.
 * @return 0; -1 when the device cannot be opened; -2 when it is not a terminal.
 */
KIVO_API int32_t kivo_serial_reopen(kivo_handle_t handle);

/**
 * @brief Sets the line rate: a standard rate through the attributes, any
 * other as an explicit rate. All setters change one parameter, written back
 * once output has drained; an explicit rate stays in force across them.
 * @return 0; -1 when the attributes cannot be read; -2 when they cannot be
 *         written (the previous settings stay in force).
 */
KIVO_API int32_t kivo_serial_set_baudrate(kivo_handle_t handle, uint32_t baudrate);
/** @brief Sets the data bits: 5, 6, 7; any other value gives 8.
 * @return 0; -1 when the attributes cannot be read; -2 when they cannot be
 *         written (the previous settings stay in force). */
KIVO_API int32_t kivo_serial_set_bytesize(kivo_handle_t handle, int32_t bytesize);
/** @brief Sets two stop bits for 2, one for any other value.
 * @return 0; -1 when the attributes cannot be read; -2 when they cannot be
 *         written (the previous settings stay in force). */
KIVO_API int32_t kivo_serial_set_stopbits(kivo_handle_t handle, int32_t stopbits);
/** @brief Sets the parity (KIVO_SERIAL_PARITY_*; other values mean none).
 * @return 0; -1 when the attributes cannot be read; -2 when they cannot be
 *         written (the previous settings stay in force). */
KIVO_API int32_t kivo_serial_set_parity(kivo_handle_t handle, int32_t parity);

/**
 * @brief Reads without blocking: hands out up to `size` bytes of what has
 * arrived, at most 30 per call.
 * @param read_count receives the number of bytes handed out (may be null).
 * @return 1 when new bytes were found on the device, 0 when none were (also
 *         when only bytes read ahead earlier were handed out), -1 on an error,
 *         a hang-up or a vanished device. Callers rely on *read_count.
 */
KIVO_API int32_t kivo_serial_read(kivo_handle_t handle, void *buffer, uint32_t size,
                                  uint32_t *read_count);
/**
 * @brief Writes the whole buffer. A write refused at once fails at once; after
 * a partial write the rest is retried for up to 60 s.
 * @return 0 when every byte went out, -1 otherwise (the ERROR line says how
 *         many bytes went out).
 */
KIVO_API int32_t kivo_serial_write(kivo_handle_t handle, const void *buffer, uint32_t size);
/** @brief Waits until all output has been transmitted. @return 0 or -1. */
KIVO_API int32_t kivo_serial_flush(kivo_handle_t handle);
/** @brief Discards received (`rx`) and/or unsent (`tx`) data in the driver's
 * queues; bytes already read ahead are kept. @return 0, or -1 when neither is
 * asked for or the driver refuses. */
KIVO_API int32_t kivo_serial_purge(kivo_handle_t handle, bool rx, bool tx);
/** @brief Reads one modem line.
 * @param bit KIVO_SERIAL_MCB_DSR .. KIVO_SERIAL_MCB_RI (1..6).
 * @return the line's current level; false for other ids and when the status
 *         cannot be read. */
KIVO_API bool kivo_serial_get_mcb(kivo_handle_t handle, int32_t bit);
/** @brief Sets or clears modem line `bit` (1..6), or starts (true) or ends
 * (false) a break for 7; other ids are ignored. Failures are traced only. */
KIVO_API void kivo_serial_set_mcb(kivo_handle_t handle, int32_t bit, bool value);

/** @brief Copies the communication event mask into *mask. @return false for a
 * null handle or mask. */
KIVO_API bool kivo_serial_get_comm_mask(kivo_handle_t handle, uint32_t *mask);
/** @brief Sets the communication event mask (KIVO_SERIAL_EV_*). @return true
 * (false for a null handle). */
KIVO_API bool kivo_serial_set_comm_mask(kivo_handle_t handle, uint32_t mask);
/**
 * @brief Waits until one of the mask's events occurs.
 * @param event_mask receives the events found.
 * @return true with the events stored; false when the wait ended on an error
 *         (a polling error, a hang-up) without any event, or for a null
 *         argument. The modem status is read only when the mask has modem
 *         bits; a device without modem lines fails that read, and the wait
 *         then goes on for the mask's data, output and error bits, ending
 *         with false only when the mask has none of them. With a mask of 0
 *         it only returns on a failure.
 */
KIVO_API bool kivo_serial_wait_comm_event(kivo_handle_t handle, uint32_t *event_mask);
/** @brief Switches the process-wide traffic trace (DEBUG text and INFO hex
 * dumps of every read and write). */
KIVO_API void kivo_serial_set_trace_traffic(bool on);
/**
 * @brief Finds the device behind a "/dev/serial/by-id" entry whose name
 * contains `id`, for example "/dev/ttyUSB0".
 * @return 0 with the path in `buffer`; -1 when the directory cannot be read;
 *         -2 when no entry matches; -3 when the path does not fit `size`.
 */
KIVO_API int32_t kivo_serial_get_tty_name_by_id(const char *id, char *buffer, uint32_t size);

KIVO_END_DECLS

#endif /* KIVO_SERIAL_H_ */
