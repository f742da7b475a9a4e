// The safe zone: small named items encrypted with a key text made from the
// device's model name and MAC address, so they read back only on the same
// device. The cipher belongs to the TLS and cipher library; this module only
// chooses the store (files, or boot-loader variables on one model) and
// moves the encrypted bytes. Decrypted bytes and the key text never reach a
// log line.
#include "kivo_safe_zone.h"
#include "kivo_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kivo_dll.h"
#include "kivo_file.h"
#include "kivo_mem.h"
#include "kivo_safe_zone_internal.h"
#include "kivo_sync_internal.h"
#include "kivo_sys.h"
#include "kivo_tlsu_binding.h"
#include "kivo_wipe_internal.h"

namespace ki = kivo::internal;

namespace {

constexpr char kEnvModel[] = "GWX7736";
constexpr size_t kKeyTextMax = 127;
constexpr size_t kPathMax = 4095;

// Written only by init and the test seam, before items move.
kivo_handle_t g_dll = KIVO_INVALID_HANDLE;
tlsu_if_t g_ops;
std::string g_dir, g_printenv, g_setenv_link;
bool g_have_dir = false;

// The device key text; built at start, or on first use when the network
// interface was not there yet.
constinit ki::PosixMutex g_key_mu;
char g_key[kKeyTextMax + 1] KIVO_GUARDED_BY(g_key_mu);

constinit ki::PosixMutex g_serial_mu;
bool g_have_serial KIVO_GUARDED_BY(g_serial_mu) = false;
std::string g_serial KIVO_GUARDED_BY(g_serial_mu);

bool env_store() { return strcmp(kivo_sys_get_model_name(), kEnvModel) == 0; }

ki::SafeZonePaths paths() {
  ki::SafeZonePaths p;
  p.dir = g_have_dir ? g_dir.c_str() : kivo_sys_get_safezone_directory();
  p.printenv = g_printenv.empty() ? nullptr : g_printenv.c_str();
  p.setenv_link = g_setenv_link.empty() ? nullptr : g_setenv_link.c_str();
  return p;
}

// Item names are not authenticated by the cipher: whoever may write into
// the directory can put one item's file in another's place. A directory that
// others may write into (or that belongs to another user) is therefore not
// used at all. A missing one is fine: it is made private on first write.
bool dir_is_private(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return errno == ENOENT;
  const char *why = nullptr;
  if (!S_ISDIR(st.st_mode))
    why = "is not a directory";
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    why = "belongs to another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "may be written by other users";
  if (why == nullptr) return true;
  KIVO_ERROR("safe zone directory %s %s; no items", dir, why);
  return false;
}

// "<dir>/<name>", or "" when there is no directory, it is not private, or
// the path would not fit.
std::string item_path(const char *name) {
  const char *dir = paths().dir;
  if (dir == nullptr || dir[0] == '\0') {
    KIVO_ERROR("no safe zone directory");
    return "";
  }
  if (!dir_is_private(dir)) return "";
  std::string path = std::string(dir) + "/" + name;
  if (path.size() > kPathMax) {
    KIVO_ERROR("item name [%s] is too long", name);
    return "";
  }
  return path;
}

// Builds the key text from the model name and the MAC address; false while
// one of them is unknown: an ERROR line when an item needs the key, one WARN
// at start (a container or a network namespace has no physical interface,
// and the library starts as it should). Called with g_key_mu held.
bool build_key_locked(bool at_start = false) KIVO_REQUIRES(g_key_mu) {
  ki::wipe_secret(g_key, sizeof(g_key));
  const char *mac = kivo_sys_get_unique_mac_addr(nullptr);
  if (mac == nullptr) {
    if (at_start)
      KIVO_WARN(
          "no MAC address: safe zone items are unavailable until the device key can be built");
    else
      KIVO_ERROR("failed to fetch MAC address!");
    return false;
  }
  const char *model = kivo_sys_get_model_name();
  if (model == nullptr) {
    KIVO_ERROR("failed to fetch device model!");
    return false;
  }
  snprintf(g_key, sizeof(g_key), "%s_%s", model, mac);
  return true;
}

// A copy of the key text in `key`; false while it cannot be built.
bool device_key(char key[kKeyTextMax + 1]) {
  ki::PosixMutexLock lock(&g_key_mu);
  if (g_key[0] == '\0' && !build_key_locked()) return false;
  memcpy(key, g_key, kKeyTextMax + 1);
  return true;
}

// Frees a buffer that held plaintext without leaving it in freed memory.
void free_clear(void *buf, size_t size) {
  if (buf == nullptr) return;
  ki::wipe_secret(buf, size);
  kivo_mem_free(buf);
}

}  // namespace

namespace kivo::internal {

bool safe_zone_reset_for_testing(const SafeZonePaths *p) {
  kivo_safe_zone_uninit();
  g_have_dir = p != nullptr && p->dir != nullptr;
  g_dir = g_have_dir ? p->dir : "";
  g_printenv = p != nullptr && p->printenv != nullptr ? p->printenv : "";
  g_setenv_link = p != nullptr && p->setenv_link != nullptr ? p->setenv_link : "";
  {
    ki::PosixMutexLock lock(&g_serial_mu);
    g_have_serial = false;
    g_serial.clear();
  }
  return kivo_safe_zone_init();
}

}  // namespace kivo::internal

extern "C" {

bool kivo_safe_zone_init(void) try {
  KIVO_TRACE("");
  // Without the cipher the module still starts: items then fail to move.
  ki::tlsu_bind(&g_dll, &g_ops);
  {
    ki::PosixMutexLock lock(&g_key_mu);
    // A device whose interface is not up yet (or a network namespace without
    // one) still starts the library; the key is built on first use then.
    build_key_locked(true);
  }
  const char *dir = env_store() ? nullptr : paths().dir;
  if (dir != nullptr && dir[0] != '\0' && dir_is_private(dir))
    ki::safe_zone_remove_stale_temporaries(dir);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_safe_zone_uninit(void) try {
  KIVO_TRACE("");
  memset(&g_ops, 0, sizeof(g_ops));
  {
    ki::PosixMutexLock lock(&g_key_mu);
    ki::wipe_secret(g_key, sizeof(g_key));
  }
  if (g_dll != KIVO_INVALID_HANDLE) {
    kivo_dll_close(g_dll);
    g_dll = KIVO_INVALID_HANDLE;
  }
}
KIVO_CATCH_ALL()

int32_t kivo_safe_zone_write(const char *name, const void *data, uint32_t size) try {
  const char *file_name = name;
  RVON(file_name, KIVO_ERRLN);
  RVOT(data == nullptr && size > 0, KIVO_ERRLN);
  const bool env = env_store();
  if (!ki::safe_zone_name_ok(file_name, env)) return KIVO_ERRLN;
  // The room the caller gives the cipher: at least (size + 8) * 2, and
  // never less than what the cipher adds, which small items would exceed.
  uint64_t room = std::max<uint64_t>((static_cast<uint64_t>(size) + 8) * 2,
                                     static_cast<uint64_t>(size) + TLSU_CIPHER_OVERHEAD);
  if (room > UINT32_MAX) {
    KIVO_ERROR("item [%s] of %u bytes is too large", file_name, size);
    return KIVO_ERRLN;
  }
  auto *encrypted = static_cast<uint8_t *>(kivo_mem_alloc(room));
  if (encrypted == nullptr) {
    KIVO_ERROR("failed to encrypt data");
    return KIVO_ERRLN;
  }
  int32_t rc = 0;
  char key[kKeyTextMax + 1];
  uint32_t encrypted_len = g_ops.tls_encrypt == nullptr || !device_key(key)
                               ? 0
                               : g_ops.tls_encrypt(key, static_cast<const uint8_t *>(data), size,
                                                   encrypted, static_cast<uint32_t>(room));
  ki::wipe_secret(key, sizeof(key));
  KIVO_TRACE("encrypted_buf_len = [%u]", encrypted_len);
  // An empty item is stored empty: it exists but has no bytes to read back.
  size_t stored = size == 0 ? 0 : encrypted_len;
  do {
    if (encrypted_len == 0 || encrypted_len > room) {
      KIVO_ERROR("failed to encrypt data");
      rc = KIVO_ERRLN;
      break;
    }
    if (env) {
      rc = ki::safe_zone_env_put(paths(), file_name, encrypted, stored);
      break;
    }
    std::string path = item_path(file_name);
    if (path.empty()) {
      rc = KIVO_ERRLN;
      break;
    }
    if (!ki::safe_zone_file_put(path, encrypted, stored)) {
      KIVO_ERROR("failed to write file [%s]", path.c_str());
      rc = KIVO_ERRLN;
    }
  } while (false);
  kivo_mem_free(encrypted);
  return rc;
}
KIVO_CATCH_ALL(-1)

int32_t kivo_safe_zone_read(const char *name, void **out_buf, uint32_t *out_len) try {
  const char *file_name = name;
  RVON(file_name, KIVO_ERRLN);
  const bool env = env_store();
  if (!ki::safe_zone_name_ok(file_name, env)) return KIVO_ERRLN;
  std::string from_env;
  uint8_t *file_bytes = nullptr;
  const uint8_t *encrypted = nullptr;
  size_t encrypted_len = 0;
  if (env) {
    int32_t rc = ki::safe_zone_env_get(paths(), file_name, &from_env);
    if (rc != 0) return rc;
    encrypted = reinterpret_cast<const uint8_t *>(from_env.data());
    encrypted_len = from_env.size();
  } else {
    std::string path = item_path(file_name);
    if (path.empty()) return KIVO_ERRLN;
    if (!kivo_file_is_exist(path.c_str())) {
      KIVO_ERROR("file [%s] is not exist!", path.c_str());
      return KIVO_ERRLN;
    }
    file_bytes = static_cast<uint8_t *>(kivo_file_read_to_buffer(path.c_str(), &encrypted_len));
    if (file_bytes == nullptr) encrypted_len = 0;
    encrypted = file_bytes;
  }
  int32_t rc = 0;
  uint8_t *plain = nullptr;
  size_t room = encrypted_len + 32;
  do {
    if (encrypted_len == 0) {
      KIVO_ERROR("failed to read [%s]!", file_name);
      rc = KIVO_ERRLN;
      break;
    }
    if (encrypted_len > UINT32_MAX - 32) {
      KIVO_ERROR("failed to decrypt data!");
      rc = KIVO_ERRLN;
      break;
    }
    plain = static_cast<uint8_t *>(kivo_mem_alloc(room));
    char key[kKeyTextMax + 1];
    uint32_t plain_len =
        plain == nullptr || g_ops.tls_decrypt == nullptr || !device_key(key)
            ? 0
            : g_ops.tls_decrypt(key, encrypted, static_cast<uint32_t>(encrypted_len), plain,
                                static_cast<uint32_t>(room));
    ki::wipe_secret(key, sizeof(key));
    KIVO_TRACE("out_buf_len = [%u]", plain_len);
    if (plain_len == 0 || plain_len > room) {
      KIVO_ERROR("failed to decrypt data!");
      rc = KIVO_ERRLN;
      break;
    }
    if (out_len != nullptr) *out_len = plain_len;
    if (out_buf != nullptr) {
      *out_buf = plain;
      plain = nullptr;
    }
  } while (false);
  free_clear(plain, plain != nullptr ? room : 0);
  kivo_mem_free(file_bytes);
  return rc;
}
KIVO_CATCH_ALL(-1)

const char *kivo_sys_get_serial_number(void) try {
  ki::PosixMutexLock lock(&g_serial_mu);
  if (g_have_serial) return g_serial.c_str();
  void *buf = nullptr;
  uint32_t len = 0;
  if (kivo_safe_zone_read(".SERIAL_NUMBER", &buf, &len) != 0) return nullptr;
  g_serial.assign(static_cast<const char *>(buf), strnlen(static_cast<const char *>(buf), len));
  free_clear(buf, len);
  g_have_serial = true;
  return g_serial.c_str();
}
KIVO_CATCH_ALL(nullptr)

}  // extern "C"
