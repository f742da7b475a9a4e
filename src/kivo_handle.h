// Handle objects: one way to make, check and release them.
//
//   struct Widget {
//     kivo_handle_header_t header;  // always first
//     int value;
//   };
//
//   Widget *w = kivo::internal::handle_new<Widget>(KIVO_HANDLE_TYPE_LIST);
//   RVON(w, KIVO_INVALID_HANDLE);   // null only when memory is exhausted
//   ...
//   kivo::internal::handle_delete(w);
//
//   // In every function that takes the handle: null or another kind of
//   // handle logs a DEBUG line and returns the function's failure result.
//   KIVO_HANDLE_CHECK(Widget, w, handle, KIVO_HANDLE_TYPE_LIST, false);
//   // ... or, where there is no early return:
//   Widget *w = KIVO_HANDLE_AS(Widget, handle, KIVO_HANDLE_TYPE_LIST);
//   // Where a check macro with its own text already reports null, null
//   // passes through silently and only another kind is logged and refused:
//   Widget *w = KIVO_HANDLE_PEEK(Widget, handle, KIVO_HANDLE_TYPE_LIST);
//   RVON(w, false);
//   // Where two objects share one kind, their sizes tell them apart (null,
//   // silently, for the other one):
//   Widget *w = kivo::internal::handle_exact<Widget>(handle, KIVO_HANDLE_TYPE_LIST);
//
//   // A module whose init and uninit only trace:
//   KIVO_TRACE_ONLY_MODULE(list)
//
// Objects are allocated with kivo_mem_alloc, so the allocation-failure seam
// and the live-block count of the tests see them, and constructed in place
// (zero-filled, then any member initialisers), so members may be C++ types.
#ifndef KIVO_HANDLE_H_
#define KIVO_HANDLE_H_

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_mem.h"

namespace kivo::internal {

// Logs the DEBUG line of a failed handle check at the caller's position.
void handle_check_failed(const void *handle, uint16_t want, const char *file, int line,
                         const char *func);

// True when `handle` is a live object of kind `type` (a header check only).
inline bool handle_is(const void *handle, uint16_t type) {
  return handle != nullptr &&
         static_cast<const kivo_handle_header_t *>(handle)->handle_type == type;
}

// The object behind `handle` when it is of kind `type` and was made as a T
// by handle_new or handle_init (its header's size is T's), else null without
// a line: tells apart two objects that share one kind.
template <typename T>
T *handle_exact(kivo_handle_t handle, uint16_t type) {
  static_assert(sizeof(T) <= UINT16_MAX, "the header must say the size exactly");
  if (!handle_is(handle, type)) return nullptr;
  return static_cast<const kivo_handle_header_t *>(handle)->cb == sizeof(T)
             ? static_cast<T *>(handle)
             : nullptr;
}

// A zero-filled T with `cb` and `handle_type` set, or null when memory is
// exhausted. `extra` bytes follow the object for a variable-size tail.
template <typename T>
T *handle_new(uint16_t type, size_t extra = 0) {
  static_assert(std::is_standard_layout_v<T>, "a handle object must have standard layout");
  static_assert(offsetof(T, header) == 0, "the handle header comes first");
  static_assert(std::is_same_v<decltype(T::header), kivo_handle_header_t>);
  const size_t size = sizeof(T) + extra;
  if (size > UINT16_MAX && extra != 0) return nullptr;  // cb could not say its size
  void *block = kivo_mem_alloc(size);
  if (block == nullptr) return nullptr;
  T *object = new (block) T();
  // Objects larger than the field can say keep the field's largest value.
  object->header.cb = static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
  object->header.handle_type = type;
  return object;
}

// Fills the header of a handle object whose memory came from elsewhere (a
// larger record or a shared block): `cb` says the size of T.
template <typename T>
void handle_init(T *object, uint16_t type) {
  static_assert(offsetof(T, header) == 0, "the handle header comes first");
  static_assert(std::is_same_v<decltype(T::header), kivo_handle_header_t>);
  object->header.cb = sizeof(T);
  object->header.handle_type = type;
}

// Destroys and releases an object made by handle_new; null is ignored.
template <typename T>
void handle_delete(T *object) {
  if (object == nullptr) return;
  object->~T();
  kivo_mem_free(object);
}

// The object behind `handle` when it is of kind `type`, else null with a
// DEBUG line. Use through KIVO_HANDLE_AS so the line names the caller.
template <typename T>
T *handle_cast(kivo_handle_t handle, uint16_t type, const char *file, int line, const char *func) {
  if (handle_is(handle, type)) return static_cast<T *>(handle);
  handle_check_failed(handle, type, file, line, func);
  return nullptr;
}

// The same, except that null is returned without a line.
template <typename T>
T *handle_peek(kivo_handle_t handle, uint16_t type, const char *file, int line, const char *func) {
  if (handle == nullptr) return nullptr;
  return handle_cast<T>(handle, type, file, line, func);
}

}  // namespace kivo::internal

#define KIVO_HANDLE_AS(T, handle, type) \
  (::kivo::internal::handle_cast<T>((handle), (type), KIVO_FILE_NAME, __LINE__, __func__))

#define KIVO_HANDLE_PEEK(T, handle, type) \
  (::kivo::internal::handle_peek<T>((handle), (type), KIVO_FILE_NAME, __LINE__, __func__))

// Declares `T *var` from `handle`, or returns the given failure result (none
// in a void function) when the handle is null or of another kind.
#define KIVO_HANDLE_CHECK(T, var, handle, type, ...) \
  T *var = KIVO_HANDLE_AS(T, handle, type);          \
  if (var == nullptr) return __VA_ARGS__

// The exported init and uninit of a module that has nothing to start: both
// log an empty TRACE message, and init succeeds.
#define KIVO_TRACE_ONLY_MODULE(module)                                 \
  extern "C" bool kivo_##module##_init(void) try {                     \
    KIVO_TRACE("");                                                    \
    return true;                                                       \
  }                                                                    \
  KIVO_CATCH_ALL(false)                                                \
  extern "C" void kivo_##module##_uninit(void) try { KIVO_TRACE(""); } \
  KIVO_CATCH_ALL()

#endif  // KIVO_HANDLE_H_
