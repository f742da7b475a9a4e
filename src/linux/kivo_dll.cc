// Dynamic libraries: a handle around dlopen.
#include "kivo_dll.h"

#include <dlfcn.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

// Wraps a dlopen handle in a typed library handle. Both load paths go through load(), which hands
// the loader's reason back instead of logging it, so kivo_dll_load reports failures while
// dll_load_quiet drops them. Function pointers from kivo_dll_get_function must not be used once
// kivo_dll_close has let the library be unloaded.
struct Dll {
  kivo_handle_header_t header;
  void *loader;  // never null in a live object
};

// Null with *err set to the loader's reason (or null when memory ran out).
kivo_handle_t load(const char *file_name, const char **err) {
  *err = nullptr;
  Dll *dll = ki::handle_new<Dll>(KIVO_HANDLE_TYPE_DLL);
  RVON(dll, KIVO_INVALID_HANDLE);
  // RTLD_NOW resolves every undefined symbol here, so a library with a missing dependency fails to
  // load instead of failing at a later call.
  dll->loader = dlopen(file_name, RTLD_NOW);
  if (dll->loader == nullptr) {
    // Read at once, since dlerror describes only the latest failure and clears it.
    const char *e = dlerror();
    *err = e ? e : "unknown error";
    ki::handle_delete(dll);
    return KIVO_INVALID_HANDLE;
  }
  return dll;
}

}  // namespace

namespace kivo::internal {

kivo_handle_t dll_load_quiet(const char *file_name) {
  const char *err = nullptr;
  return file_name != nullptr ? load(file_name, &err) : KIVO_INVALID_HANDLE;
}

}  // namespace kivo::internal

extern "C" {

bool kivo_dll_init(void) try { return true; }
KIVO_CATCH_ALL(false)

void kivo_dll_uninit(void) try {}
KIVO_CATCH_ALL()

kivo_handle_t kivo_dll_load(const char *file_name) {
  KIVO_DEBUG("dll_name = [%s]", file_name ? file_name : "(null)");
  RVON(file_name, KIVO_INVALID_HANDLE);
  const char *err = nullptr;
  kivo_handle_t h = load(file_name, &err);
  // A null err means the handle itself could not be made, so there is no loader text to print.
  if (h == KIVO_INVALID_HANDLE && err != nullptr) KIVO_ERROR("failed to load %s", err);
  return h;
}

kivo_handle_t kivo_dll_load_dbg(const char *file_name, const char *caller_file,
                                int32_t caller_line) {
  KIVO_INFO("kivo_dll_load(%s) from [%s:%d]", file_name ? file_name : "(null)",
            caller_file ? caller_file : "", (int)caller_line);
  return kivo_dll_load(file_name);
}

void *kivo_dll_get_function(kivo_handle_t handle, const char *symbol_name) {
  Dll *d = KIVO_HANDLE_PEEK(Dll, handle, KIVO_HANDLE_TYPE_DLL);
  RVON(d, NULL);
  RVON(symbol_name, NULL);
  dlerror();  // clear a stale error so the one below is ours
  void *fn = dlsym(d->loader, symbol_name);
  // A symbol may exist with a null address; dlerror then returns null and the trace says "null
  // symbol".
  if (fn == nullptr) {
    const char *err = dlerror();
    KIVO_TRACE("fail to get function %s, error = %s", symbol_name, err ? err : "null symbol");
  }
  return fn;
}

void kivo_dll_close(kivo_handle_t handle) {
  if (handle == nullptr) return;
  KIVO_HANDLE_CHECK(Dll, d, handle, KIVO_HANDLE_TYPE_DLL);
  // Drops one loader reference; a library loaded twice stays mapped until its other handle is
  // closed too.
  if (d->loader != nullptr) dlclose(d->loader);
  ki::handle_delete(d);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_DLL, kivo_dll_close);
