/**
 * @file kivo_safe_zone.h
 * @brief Encrypted per-device safe zone: small named items kept encrypted at rest with a key
 * bound to the device (its model name and MAC address).
 *
 * The cipher is provided by the TLS and cipher library libTlsUtil.so, loaded at start; without it
 * every write and read fails. On the model "GWX7736" items are boot-loader environment variables
 * (in Base64, through fw_printenv and fw_setenv); on every other model they are files under the
 * safe-zone directory (kivo_sys_get_safezone_directory()).
 *
 * Item names are relative paths: not empty, not starting with "/", without empty, "." or ".."
 * components, and short enough for the item's path (4095 characters, 255 per component); nested
 * names are kept in subdirectories, created as needed. In the boot-loader environment a name may
 * not hold "=", blanks or control characters either.
 *
 * An item's name is not authenticated: the cipher binds an item to the device, not to its name,
 * so a valid item copied over another one's file (or an older copy put back) reads back under the
 * new name without error. What protects the items is the safe-zone directory's permissions: it is
 * made private (0700) on first write, and a directory that belongs to another user than root or
 * the process's own, or that group or others may write into, is refused (an ERROR line; no item
 * is written or read in it). In the boot-loader environment the same holds for whoever may run
 * the environment tool. The stored item format is documented in the TLS library's interface header,
 * kivo_tlsu_interface.h.
 *
 * A write goes to an unnamed temporary file that takes the item's place only once it is on the
 * disk, so a writer killed half-way leaves nothing; on a file system without unnamed files a
 * named temporary file is used instead, and those left by writers that are gone are removed at
 * start.
 */
#ifndef KIVO_SAFE_ZONE_H_
#define KIVO_SAFE_ZONE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the safe-zone module; kivo_init() calls it last. Loads libTlsUtil.so and takes
 * its cipher entries (a missing library is silent; a library without tlsu_if_get, or whose
 * tlsu_if_get fails, logs an ERROR) and builds the device key text from the model name and the
 * MAC address (while the MAC address cannot be had, as on a device without a physical interface,
 * one WARN line saying items are unavailable, and the key is built on the first write or read
 * instead). Checks the safe-zone directory (see the file comment; a refused one gives an ERROR
 * line) and removes the temporary files of dead writers from it.
 * @return true, also without the cipher library or the MAC address. Not thread-safe: called from
 * kivo_init().
 */
KIVO_API bool kivo_safe_zone_init(void);
/** @brief Stops the safe-zone module; kivo_uninit() calls it. Closes the cipher library. */
KIVO_API void kivo_safe_zone_uninit(void);

/**
 * @brief Stores @p size bytes as item @p name, encrypted with the device key, replacing the item
 * whole: a failed write leaves the old item as it was.
 * @param name The item's name (see the file comment); null or an invalid name fails.
 * @param data The bytes; may be null only with @p size 0.
 * @param size How many; an item of 0 bytes is stored empty and cannot be read back.
 * @return 0 on success; a negative KIVO_ERRLN value (an ERROR line) when the data cannot be
 * encrypted (no cipher library), the file cannot be written, or the environment tool fails.
 * Thread-safe for different items; two writers of one item race, and one of them wins whole.
 */
KIVO_API int32_t kivo_safe_zone_write(const char *name, const void *data, uint32_t size);
/**
 * @brief Reads and decrypts item @p name.
 * @param name    The item's name; null or an invalid name fails.
 * @param out_buf Unless null, receives a new buffer with the item's bytes, owned by the caller
 *                (kivo_mem_free()); untouched on failure.
 * @param out_len Unless null, receives the item's length; untouched on failure.
 * @return 0 on success; a negative KIVO_ERRLN value (an ERROR line) when the item does not exist,
 * holds no bytes, or does not decrypt (changed, cut short, written on another device, or no cipher
 * library). Thread-safe.
 */
KIVO_API int32_t kivo_safe_zone_read(const char *name, void **out_buf, uint32_t *out_len);

KIVO_END_DECLS

#endif /* KIVO_SAFE_ZONE_H_ */
