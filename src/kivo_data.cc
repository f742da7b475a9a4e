// Typed data module and the buffer format of value chains: a tag byte (the
// type code) per value, then its payload in big-endian order, no header and
// no padding. The reader's input comes from other processes, so every length
// is checked in 64-bit arithmetic before anything is read.
#include "kivo_data.h"

#include <limits.h>
#include <string.h>

#include <bit>
#include <new>

#include "kivo_data_internal.h"
#include "kivo_internal.h"
#include "kivo_mem.h"

using kivo::data::as_data;

namespace {

// Moves `size` bytes between host order and the big-endian wire order.
void copy_swapped(void *dst, const void *src, int size) {
  if constexpr (std::endian::native == std::endian::little) {
    switch (size) {
      case 1:
        memcpy(dst, src, 1);
        return;
      case 2: {
        uint16_t v;
        memcpy(&v, src, 2);
        v = __builtin_bswap16(v);
        memcpy(dst, &v, 2);
        return;
      }
      case 4: {
        uint32_t v;
        memcpy(&v, src, 4);
        v = __builtin_bswap32(v);
        memcpy(dst, &v, 4);
        return;
      }
      case 8: {
        uint64_t v;
        memcpy(&v, src, 8);
        v = __builtin_bswap64(v);
        memcpy(dst, &v, 8);
        return;
      }
      default: {
        auto *d = static_cast<uint8_t *>(dst);
        const auto *s = static_cast<const uint8_t *>(src);
        for (int i = 0; i < size; ++i) d[i] = s[size - 1 - i];
        return;
      }
    }
  } else {
    memcpy(dst, src, size);
  }
}

// Payload bytes on the wire of a type with a fixed payload, -1 otherwise
// (strings, and codes that are not types).
constexpr int8_t kFixedPayload[16] = {-1, 0, 1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 4, 12, -1};

int fixed_payload(uint8_t type) { return type < 16 ? kFixedPayload[type] : -1; }

int write_single_data_to_buffer(const kivo_data_t *data_handle, uint8_t *buf, uint32_t buf_len) {
  RVON(data_handle, 0);
  RVON(buf, 0);
  if (buf_len < 1) return 0;
  uint8_t type = data_handle->type;
  if (!kivo::data::valid_type(type)) return 0;
  buf[0] = type;
  uint64_t room = buf_len;
  if (type == KIVO_DATA_TYPE_STRING) {
    if (1 + 4 > room) return 0;
    const char *block = data_handle->value.str.buf;
    uint64_t n = block != nullptr ? data_handle->value.str.len : 0;
    if (1 + 4 + n > room || 1 + 4 + n > INT_MAX) return 0;
    uint32_t n32 = static_cast<uint32_t>(n);
    copy_swapped(buf + 1, &n32, 4);
    if (n > 0) memcpy(buf + 5, block, n);
    return static_cast<int>(1 + 4 + n);
  }
  if (type == KIVO_DATA_TYPE_TIME) {
    const kivo_data_time_t *t = data_handle->value.t;
    // A time value without its record has nothing to send.
    if (t == nullptr) return 0;
    if (1 + 8 > room || 1 + 12 > room) return 0;
    copy_swapped(buf + 1, &t->seconds, 8);
    copy_swapped(buf + 9, &t->fraction, 4);
    return 1 + 12;
  }
  int size = fixed_payload(type);
  if (1 + static_cast<uint64_t>(size) > room) return 0;
  if (type == KIVO_DATA_TYPE_POINTER) {
    // Only the low half of an address travels.
    uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_handle->value.p));
    copy_swapped(buf + 1, &low, 4);
  } else {
    copy_swapped(buf + 1, &data_handle->value, size);
  }
  return 1 + size;
}

#define KIVO_DATA_TOO_SHORT(need, room)                                               \
  KIVO_ERROR("%s: data_size = %d > buf_len = %d\n", __func__, static_cast<int>(need), \
             static_cast<int>(room))

// Room a value's string block or time record takes in a shared block, kept
// 8-byte aligned.
constexpr uint32_t payload_room(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + 7) & ~uint64_t{7});
}

// The size of one value in the input and the room its payload takes in a
// shared block; `consumed` 0 when the value cannot be read.
struct Span {
  uint32_t consumed;
  uint32_t payload;
};

// Checks one value at `buf` and measures it, logging why it cannot be read.
inline Span create_single_data_from_buffer(const uint8_t *buf, uint32_t buf_len) {
  const Span refused{0, 0};
  RVON(buf, refused);
  uint64_t room = buf_len;
  if (room < 1) {
    KIVO_DATA_TOO_SHORT(1, room);
    return refused;
  }
  uint8_t type = buf[0];
  if (!kivo::data::valid_type(type)) {
    KIVO_ERROR("%s: unknown data type = %d\n", __func__, type);
    return refused;
  }
  if (type == KIVO_DATA_TYPE_STRING) {
    if (1 + 4 > room) {
      KIVO_DATA_TOO_SHORT(4, room);
      return refused;
    }
    uint32_t n;
    copy_swapped(&n, buf + 1, 4);
    if (1 + 4 + static_cast<uint64_t>(n) > room) {
      KIVO_DATA_TOO_SHORT(n, room);
      return refused;
    }
    // The counted bytes and one zero byte that keeps text reads inside.
    return {1 + 4 + n, payload_room(static_cast<uint64_t>(n) + 1)};
  }
  if (type == KIVO_DATA_TYPE_TIME) {
    if (1 + 8 > room) {
      KIVO_DATA_TOO_SHORT(8, room);
      return refused;
    }
    if (1 + 12 > room) {
      KIVO_DATA_TOO_SHORT(4, room);
      return refused;
    }
    return {1 + 12, payload_room(sizeof(kivo_data_time_t))};
  }
  int size = fixed_payload(type);
  if (1 + static_cast<uint64_t>(size) > room) {
    KIVO_DATA_TOO_SHORT(size, room);
    return refused;
  }
  return {1 + static_cast<uint32_t>(size), 0};
}

// Fills `out` from a value that passed the check above, its payload at
// `arena`; returns the value's size in the input.
inline uint32_t fill_value(const uint8_t *buf, kivo_data_t *out, uint8_t *arena) {
  uint8_t type = buf[0];
  out->type = type;
  if (type == KIVO_DATA_TYPE_STRING) {
    uint32_t n;
    copy_swapped(&n, buf + 1, 4);
    if (n > 0) memcpy(arena, buf + 5, n);
    out->value.str.buf = reinterpret_cast<char *>(arena);
    out->value.str.len = n;
    kivo::data::record_of(out)->inline_payload = arena;
    return 1 + 4 + n;
  }
  if (type == KIVO_DATA_TYPE_TIME) {
    auto *t = reinterpret_cast<kivo_data_time_t *>(arena);
    copy_swapped(&t->seconds, buf + 1, 8);
    copy_swapped(&t->fraction, buf + 9, 4);
    out->value.t = t;
    kivo::data::record_of(out)->inline_payload = arena;
    return 1 + 12;
  }
  int size = fixed_payload(type);
  if (type == KIVO_DATA_TYPE_POINTER) {
    // Only the low half travels; the address is never dereferenced.
    uint32_t low;
    copy_swapped(&low, buf + 1, 4);
    out->value.p = reinterpret_cast<void *>(static_cast<uintptr_t>(low));
  } else {
    copy_swapped(&out->value, buf + 1, size);
  }
  return 1 + static_cast<uint32_t>(size);
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_DATA, kivo_data_free);

extern "C" {

bool kivo_data_init(void) try {
  KIVO_TRACE("%s\n", __func__);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_data_uninit(void) try { KIVO_TRACE("%s\n", __func__); }
KIVO_CATCH_ALL()

int kivo_data_write_to_buf(kivo_handle_t data_handle, void *buf, uint32_t buf_len) {
  RVON(data_handle, 0);
  RVON(buf, 0);
  RVOF(buf_len > 0, 0);
  auto *out = static_cast<uint8_t *>(buf);
  uint32_t total = 0;
  for (const kivo_data_t *v = as_data(data_handle); v != nullptr; v = v->next) {
    int len = write_single_data_to_buffer(v, out + total, buf_len - total);
    RVOF(len > 0, 0);
    // The result is an int: a longer list cannot be reported.
    if (static_cast<uint64_t>(total) + static_cast<uint64_t>(len) > INT_MAX) return 0;
    total += static_cast<uint32_t>(len);
  }
  return static_cast<int>(total);
}

kivo_handle_t kivo_data_alloc_from_buf(const void *buf, uint32_t buf_len, uint32_t *used) {
  RVON(buf, KIVO_INVALID_HANDLE);
  RVOF(buf_len > 0, KIVO_INVALID_HANDLE);
  const auto *in = static_cast<const uint8_t *>(buf);
  // First the whole list is checked and measured, then its values are made
  // in one allocation.
  uint32_t p = 0, count = 0;
  uint64_t payloads = 0;
  while (p < buf_len && in[p] != 0) {
    Span v = create_single_data_from_buffer(in + p, buf_len - p);
    if (v.consumed == 0) return KIVO_INVALID_HANDLE;
    p += v.consumed;
    payloads += v.payload;
    ++count;
  }
  if (count == 0) {
    if (used != nullptr) *used = 0;
    return KIVO_INVALID_HANDLE;
  }
  using kivo::data::Record;
  using kivo::data::Slab;
  constexpr uint64_t kHeader =
      (sizeof(Slab) + alignof(Record) - 1) / alignof(Record) * alignof(Record);
  void *data = kivo_mem_alloc(kHeader + uint64_t{count} * sizeof(Record) + payloads);
  RVON(data, NULL);
  auto *slab = new (data) Slab{};
  slab->live.store(count, std::memory_order_relaxed);
  auto *records = reinterpret_cast<Record *>(static_cast<uint8_t *>(data) + kHeader);
  uint8_t *arena = reinterpret_cast<uint8_t *>(records + count);
  // The chain in place: the first value heads it, the others follow in
  // order (the block is zero-filled, so the last `next` is null).
  kivo_data_t *head = &records[0].data;
  p = 0;
  for (uint32_t i = 0; i < count; ++i) {
    kivo_data_t *v = &records[i].data;
    kivo::internal::handle_init(v, KIVO_HANDLE_TYPE_DATA);
    v->tail = v;
    v->count = 1;
    v->role = count > 1 ? KIVO_DATA_ROLE_CHILD : KIVO_DATA_ROLE_NONE;
    if (i + 1 < count) v->next = &records[i + 1].data;
    records[i].slab = slab;
    uint8_t *payload_at = arena;
    p += fill_value(in + p, v, payload_at);
    if (records[i].inline_payload != nullptr)
      arena += v->type == KIVO_DATA_TYPE_STRING ? payload_room(uint64_t{v->value.str.len} + 1)
                                                : payload_room(sizeof(kivo_data_time_t));
  }
  if (count > 1) {
    head->role = KIVO_DATA_ROLE_HEAD;
    head->count = count;
    head->tail = &records[count - 1].data;
  }
  if (used != nullptr) *used = p;
  return head;
}

}  // extern "C"
