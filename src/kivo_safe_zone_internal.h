// Internals of the safe zone: the two stores and the test seam. Not
// installed.
#ifndef KIVO_SAFE_ZONE_INTERNAL_H_
#define KIVO_SAFE_ZONE_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kivo::internal {

// Where the safe zone keeps its items and finds the environment tool.
struct SafeZonePaths {
  const char *dir = nullptr;          // null: kivo_sys_get_safezone_directory()
  const char *printenv = nullptr;     // null: "/usr/sbin/fw_printenv"
  const char *setenv_link = nullptr;  // null: "/tmp/fw_setenv"
};

// Test seam: takes `paths` (null: the real ones), forgets the cached serial
// number and starts the module again, so the device key follows the system
// module's identity as it is now.
bool safe_zone_reset_for_testing(const SafeZonePaths *paths);

// Whether `name` may name an item: a relative path without empty, "." or
// ".." components, each at most 255 characters; `env` adds the rules of a
// boot-loader variable (no "=", blanks or control characters). Logs an
// ERROR when it may not.
bool safe_zone_name_ok(const char *name, bool env);

// File store: replaces `path` whole (a temporary file beside it, synced and
// renamed into place; missing directories made). false with an ERROR line.
bool safe_zone_file_put(const std::string &path, const uint8_t *data, size_t size);

// Removes the temporary files in `dir` (and below) that writers killed
// before renaming them left behind; those of live writers stay.
void safe_zone_remove_stale_temporaries(const char *dir);

// Boot-loader store. Put logs as the stores do and returns 0 or KIVO_ERRLN;
// get returns 0 with the encrypted bytes in `out` (empty when there are
// none), or KIVO_ERRLN.
int32_t safe_zone_env_put(const SafeZonePaths &paths, const char *name, const uint8_t *data,
                          size_t size);
int32_t safe_zone_env_get(const SafeZonePaths &paths, const char *name, std::string *out);

// The encrypted bytes in the tool's answer "<name>=<Base64>" (surrounding
// blanks and line breaks ignored; empty when there are none); false for an
// answer of another form.
bool safe_zone_env_parse(const char *name, const std::string &text, std::string *out);

}  // namespace kivo::internal

#endif  // KIVO_SAFE_ZONE_INTERNAL_H_
