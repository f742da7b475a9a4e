// Typed data module and the buffer format of value chains: a tag byte (the
// type code) per value, then its payload in big-endian order, no header and
// no padding. The reader's input comes from other processes, so every length
// is checked in 64-bit arithmetic before anything is read.
#include "kivo_data.h"

#include <limits.h>
#include <string.h>

#include <bit>

#include "kivo_data_internal.h"
#include "kivo_internal.h"
#include "kivo_mem.h"

using kivo::data::as_data;

namespace {

// Moves `size` bytes between host order and the big-endian wire order.
void copy_swapped(void *dst, const void *src, int size) {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if constexpr (std::endian::native == std::endian::little) {
    for (int i = 0; i < size; ++i) d[i] = s[size - 1 - i];
  } else {
    memcpy(d, s, size);
  }
}

// Payload bytes on the wire of a type with a fixed payload, -1 otherwise.
int fixed_payload(uint8_t type) {
  if (type == KIVO_DATA_TYPE_POINTER) return 4;
  if (type == KIVO_DATA_TYPE_TIME) return 12;
  if (type == KIVO_DATA_TYPE_STRING) return -1;
  return kivo::data::scalar_size(type);
}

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

// Decodes one value at `buf`; `*consumed` receives its size on success.
kivo_data_t *create_single_data_from_buffer(const uint8_t *buf, uint32_t buf_len,
                                            uint32_t *consumed) {
  RVON(buf, NULL);
  kivo_data_t *data = kivo::data::new_record(0);
  RVON(data, NULL);
  uint64_t room = buf_len;
  uint32_t size = 0;
  do {
    if (room < 1) {
      KIVO_DATA_TOO_SHORT(1, room);
      break;
    }
    data->type = buf[0];
    if (!kivo::data::valid_type(data->type)) {
      KIVO_ERROR("%s: unknown data type = %d\n", __func__, data->type);
      break;
    }
    if (data->type == KIVO_DATA_TYPE_STRING) {
      if (1 + 4 > room) {
        KIVO_DATA_TOO_SHORT(4, room);
        break;
      }
      uint32_t n;
      copy_swapped(&n, buf + 1, 4);
      if (1 + 4 + static_cast<uint64_t>(n) > room) {
        KIVO_DATA_TOO_SHORT(n, room);
        break;
      }
      char *block = kivo::data::alloc_block(n);
      if (block == nullptr) {
        KIVO_ERROR("%s: fail to alloc memory for string, len = %d\n", __func__,
                   static_cast<int>(n));
        break;
      }
      if (n > 0) memcpy(block, buf + 5, n);
      data->value.str.buf = block;
      data->value.str.len = n;
      size = 1 + 4 + n;
    } else if (data->type == KIVO_DATA_TYPE_TIME) {
      if (1 + 8 > room) {
        KIVO_DATA_TOO_SHORT(8, room);
        break;
      }
      if (1 + 12 > room) {
        KIVO_DATA_TOO_SHORT(4, room);
        break;
      }
      auto *t = static_cast<kivo_data_time_t *>(kivo_mem_alloc(sizeof(kivo_data_time_t)));
      if (t == nullptr) break;
      copy_swapped(&t->seconds, buf + 1, 8);
      copy_swapped(&t->fraction, buf + 9, 4);
      data->value.t = t;
      size = 1 + 12;
    } else {
      int payload = fixed_payload(data->type);
      if (1 + static_cast<uint64_t>(payload) > room) {
        KIVO_DATA_TOO_SHORT(payload, room);
        break;
      }
      if (data->type == KIVO_DATA_TYPE_POINTER) {
        // Only the low half travels; the address is never dereferenced.
        uint32_t low;
        copy_swapped(&low, buf + 1, 4);
        data->value.p = reinterpret_cast<void *>(static_cast<uintptr_t>(low));
      } else {
        copy_swapped(&data->value, buf + 1, payload);
      }
      size = 1 + static_cast<uint32_t>(payload);
    }
    *consumed = size;
    return data;
  } while (0);
  // Nothing was attached to the record on the failing paths.
  kivo_mem_free(data);
  return NULL;
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_DATA, kivo_data_free);

extern "C" {

bool kivo_data_init(void) {
  KIVO_TRACE("%s\n", __func__);
  return true;
}

void kivo_data_uninit(void) { KIVO_TRACE("%s\n", __func__); }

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
  kivo_data_t *head = nullptr;
  uint32_t p = 0;
  while (p < buf_len && in[p] != 0) {
    uint32_t consumed = 0;
    kivo_data_t *v = create_single_data_from_buffer(in + p, buf_len - p, &consumed);
    if (v == nullptr || consumed == 0) {
      kivo_data_free(v);
      kivo_data_free(head);
      return KIVO_INVALID_HANDLE;
    }
    if (head == nullptr) {
      head = v;
    } else {
      kivo::data::link_tail(head, v);
    }
    p += consumed;
  }
  if (used != nullptr) *used = p;
  return head;
}

}  // extern "C"
