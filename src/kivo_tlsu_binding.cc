// Implements kivo_tlsu_binding.h, for the connection layer and the safe zone:
// finding the TLS and cipher library, the system loader's copy first (the
// product family's own), else the private copy installed beside us.
#include "kivo_tlsu_binding.h"

#include <dlfcn.h>
#include <string.h>

#include <string>

#include "kivo_dll.h"
#include "kivo_internal.h"

namespace {

constexpr const char *kTlsLibrary = "libTlsUtil.so";

// The private copy installed beside this library ("<libdir>/kivo/").
std::string private_copy() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&kivo::internal::tlsu_bind), &info) == 0 ||
      info.dli_fname == nullptr)
    return "";
  std::string self = info.dli_fname;
  size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  return dir + "/" KIVO_PRIVATE_LIBDIR_NAME "/" + kTlsLibrary;
}

void clear(tlsu_if_t *ops) {
  memset(ops, 0, sizeof(*ops));
  ops->cb = sizeof(*ops);
}

}  // namespace

namespace kivo::internal {

void tlsu_bind(kivo_handle_t *dll, tlsu_if_t *ops) {
  clear(ops);
  if (*dll == KIVO_INVALID_HANDLE) {
    *dll = dll_load_quiet(kTlsLibrary);
    if (*dll != KIVO_INVALID_HANDLE) {
      KIVO_DEBUG("TLS util library %s loaded through the system loader", kTlsLibrary);
    } else {
      std::string copy = private_copy();
      if (!copy.empty()) *dll = dll_load_quiet(copy.c_str());
      if (*dll != KIVO_INVALID_HANDLE)
        KIVO_DEBUG("TLS util library loaded from the private copy %s", copy.c_str());
      else
        KIVO_DEBUG("no TLS util library");
    }
  }
  if (*dll == KIVO_INVALID_HANDLE) return;
  auto get = reinterpret_cast<tlsu_if_get_fn>(kivo_dll_get_function(*dll, "tlsu_if_get"));
  if (get == nullptr) {
    KIVO_ERROR("no tlsu_if_get function in library");
    return;
  }
  int32_t rc = get(ops);
  if (rc != 0) {
    KIVO_ERROR("tlsu_if_get failed, rc = [%d]", (int)rc);
    // A failed fill may have left entries behind: none of them is trusted.
    clear(ops);
  }
}

}  // namespace kivo::internal
