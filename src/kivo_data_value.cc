// Typed data values: records, chains and raw access.
#include <string.h>

#include "kivo_data.h"
#include "kivo_data_internal.h"
#include "kivo_mem.h"

namespace kivo::data {

// A negative result converted to size_t would become a huge copy length, so callers must rule out
// TIME, STRING and unknown codes before passing it to memcpy. POINTER counts as 8 bytes, the
// address itself and not what it points to.
int scalar_size(uint8_t type) {
  switch (type) {
    case KIVO_DATA_TYPE_NIL:
      return 0;
    case KIVO_DATA_TYPE_BOOLEAN:
    case KIVO_DATA_TYPE_UINT8:
    case KIVO_DATA_TYPE_INT8:
      return 1;
    case KIVO_DATA_TYPE_UINT16:
    case KIVO_DATA_TYPE_INT16:
      return 2;
    case KIVO_DATA_TYPE_UINT32:
    case KIVO_DATA_TYPE_INT32:
    case KIVO_DATA_TYPE_FLOAT:
      return 4;
    case KIVO_DATA_TYPE_UINT64:
    case KIVO_DATA_TYPE_INT64:
    case KIVO_DATA_TYPE_DOUBLE:
    case KIVO_DATA_TYPE_POINTER:
      return 8;
    default:
      return -1;
  }
}

char *alloc_block(uint32_t len) {
  // Widening before the addition matters where size_t has 64 bits: a length of UINT32_MAX plus one
  // would wrap to 0 in 32-bit arithmetic.
  return static_cast<char *>(kivo_mem_alloc(static_cast<size_t>(len) + 1));
}

bool replace_string(kivo_data_t *d, const void *bytes, uint32_t len) {
  char *block = nullptr;
  if (len > 0) {
    block = alloc_block(len);
    if (block == nullptr) return false;
    // The copy is made while the old block still exists, so `bytes` may point into the string that
    // is being replaced, as when a value is copied onto itself.
    memcpy(block, bytes, len);
  }
  // A block inside a decoded buffer's allocation goes with that allocation.
  if (d->value.str.buf != record_of(d)->inline_payload) kivo_mem_free(d->value.str.buf);
  d->value.str.buf = block;
  d->value.str.len = len;
  return true;
}

bool replace_text(kivo_data_t *d, const char *text) {
  size_t n = strlen(text);
  // The stored length includes the terminator, so n + 1 must still fit in 32 bits. "abc" is stored
  // with length 4, in a block of 5 bytes.
  if (n >= UINT32_MAX) return false;
  return replace_string(d, text, static_cast<uint32_t>(n + 1));
}

kivo_data_t *new_record(uint8_t type) {
  // The size is that of Record and not of the public part, because record_of casts any value to
  // Record and reads the fields behind it. Zero filling leaves both null, which marks memory that
  // belongs to this value alone.
  auto *d = static_cast<kivo_data_t *>(kivo_mem_alloc(sizeof(Record)));
  if (d == nullptr) return nullptr;
  kivo::internal::handle_init(d, KIVO_HANDLE_TYPE_DATA);
  d->type = type;
  d->tail = d;
  d->count = 1;
  d->role = KIVO_DATA_ROLE_NONE;
  return d;
}

// The append step of kivo_data_add_tail, after its checks.
void link_tail(kivo_data_t *h, kivo_data_t *t) {
  // The old last value is linked before h->tail moves, and t->tail is read before it is reset
  // below. With counts 2 and 3, h ends with count 5 and the last value of t as its tail, while t
  // becomes a plain child with count 1.
  h->tail->next = t;
  h->tail = t->tail;
  h->count += t->count;
  h->role = KIVO_DATA_ROLE_HEAD;
  t->role = KIVO_DATA_ROLE_CHILD;
  t->tail = t;
  t->count = 1;
}

}  // namespace kivo::data

using kivo::data::as_data;
using kivo::data::link_tail;
using kivo::data::new_record;

namespace {

// Frees what the value owns outside its record.
void free_payload(kivo_data_t *d) {
  // The type decides which member of the value may be read as a pointer. A payload equal to
  // inline_payload lies inside the shared block and must not be freed by itself.
  void *own = kivo::data::record_of(d)->inline_payload;
  if (d->type == KIVO_DATA_TYPE_TIME && d->value.t != own) kivo_mem_free(d->value.t);
  if (d->type == KIVO_DATA_TYPE_STRING && d->value.str.buf != own) kivo_mem_free(d->value.str.buf);
}

// Gives back `n` values of a shared block; the last one frees it.
void release(kivo::data::Slab *slab, uint32_t n) {
  // fetch_sub returns the count before the subtraction, so equality with n means nothing is left.
  // With 5 live values, one caller giving back 3 sees 5 and leaves the block; the next giving back
  // 2 sees 2 and frees it. The acquire-release order makes other threads' earlier work on the
  // block visible before it is freed.
  if (slab != nullptr && slab->live.fetch_sub(n, std::memory_order_acq_rel) == n) {
    slab->~Slab();
    kivo_mem_free(slab);
  }
}

// Deep copy of one value as a value on its own.
kivo_data_t *copy_one(const kivo_data_t *src) {
  // The copy never joins the source's shared block or its chain: it gets its own record and
  // payload, so either can be freed first.
  kivo_data_t *d = new_record(src->type);
  if (d == nullptr) return nullptr;
  if (src->type == KIVO_DATA_TYPE_TIME) {
    if (src->value.t != nullptr) {
      d->value.t = static_cast<kivo_data_time_t *>(kivo_mem_alloc(sizeof(kivo_data_time_t)));
      if (d->value.t == nullptr) {
        kivo_mem_free(d);
        return nullptr;
      }
      *d->value.t = *src->value.t;
    }
  } else if (src->type == KIVO_DATA_TYPE_STRING) {
    // A string without a buffer is copied as empty whatever its length field says, so no bytes are
    // read through null.
    uint32_t len = src->value.str.buf != nullptr ? src->value.str.len : 0;
    if (!kivo::data::replace_string(d, src->value.str.buf, len)) {
      kivo_mem_free(d);
      return nullptr;
    }
  } else {
    d->value = src->value;
  }
  return d;
}

}  // namespace

extern "C" {

kivo_handle_t kivo_data_alloc(uint8_t type, const void *param1, const void *param2) {
  if (type != KIVO_DATA_TYPE_NIL) {
    RVON(param1, NULL);
  }
  if (type == KIVO_DATA_TYPE_STRING) {
    RVON(param2, NULL);
    // An empty string is refused before anything is allocated.
    if (*static_cast<const uint32_t *>(param2) == 0) return NULL;
  }
  kivo_data_t *data = new_record(type);
  RVON(data, NULL);
  if (!kivo_data_set_value(data, param1, param2)) {
    // Freeing the record alone is enough: it is new, stands outside any shared block, and a failed
    // set attaches no payload to it.
    kivo_mem_free(data);
    return NULL;
  }
  return data;
}

// Frees from the given value to the end of its chain; null does nothing.
void kivo_data_free(kivo_handle_t data) {
  kivo_data_t *d = as_data(data);
  // Values of one shared block usually follow each other: they are given
  // back together.
  kivo::data::Slab *pending = nullptr;
  uint32_t n = 0;
  while (d != nullptr) {
    // The link and the slab pointer live in the record, so both are read before its memory can go.
    kivo_data_t *next = d->next;
    free_payload(d);
    kivo::data::Slab *slab = kivo::data::record_of(d)->slab;
    if (slab == nullptr) {
      kivo_mem_free(d);
    } else {
      // A change of block settles the run counted so far. The current value lies in another block,
      // so releasing the pending one cannot take it away. Values on their own do not end a run.
      if (slab != pending) {
        release(pending, n);
        pending = slab;
        n = 0;
      }
      ++n;
    }
    d = next;
  }
  release(pending, n);
}

kivo_handle_t kivo_data_clone(kivo_handle_t data) {
  kivo_data_t *head = nullptr;
  for (const kivo_data_t *s = as_data(data); s != nullptr; s = s->next) {
    kivo_data_t *c = copy_one(s);
    if (c == nullptr) {
      // The partial copy is a well-formed chain after each link, so it can be freed from its head.
      kivo_data_free(head);
      return nullptr;
    }
    if (head == nullptr) {
      head = c;
    } else {
      link_tail(head, c);
    }
  }
  return head;
}

kivo_handle_t kivo_data_clone_head(kivo_handle_t data) {
  if (data == nullptr) return nullptr;
  return copy_one(as_data(data));
}

bool kivo_data_copy(kivo_handle_t dst_handle, kivo_handle_t src_handle) {
  kivo_data_t *src = as_data(src_handle);
  kivo_data_t *dst = as_data(dst_handle);
  RVON(src, false);
  RVON(dst, false);
  // A NIL destination takes on the source's type; any other must already match it. The
  // destination's place in its chain is not touched.
  if (dst->type != KIVO_DATA_TYPE_NIL) {
    RVOF(src->type == dst->type, false);
  }
  if (!kivo::data::valid_type(src->type)) return false;
  if (src->type == KIVO_DATA_TYPE_TIME) {
    if (src->value.t == nullptr) return false;
    if (dst->type != KIVO_DATA_TYPE_TIME || dst->value.t == nullptr) {
      auto *t = static_cast<kivo_data_time_t *>(kivo_mem_alloc(sizeof(kivo_data_time_t)));
      if (t == nullptr) return false;
      dst->value.t = t;
    }
    *dst->value.t = *src->value.t;
  } else if (src->type == KIVO_DATA_TYPE_STRING) {
    // The old value is not a string, so its bytes are cleared before replace_string would treat
    // them as a buffer to free.
    if (dst->type != KIVO_DATA_TYPE_STRING) dst->value.str = {0, nullptr};
    uint32_t len = src->value.str.buf != nullptr ? src->value.str.len : 0;
    if (!kivo::data::replace_string(dst, src->value.str.buf, len)) return false;
  } else {
    dst->value = src->value;
  }
  // The type is set last, so a failed allocation leaves a NIL destination NIL.
  dst->type = src->type;
  return true;
}

bool kivo_data_add_tail(kivo_handle_t data_handle, kivo_handle_t tail_data_handle) {
  RVON(data_handle, false);
  RVON(tail_data_handle, false);
  kivo_data_t *head_data = as_data(data_handle);
  kivo_data_t *tail_data = as_data(tail_data_handle);
  if (head_data == nullptr || tail_data == nullptr) return false;  // another kind
  RVOF(head_data->role != KIVO_DATA_ROLE_CHILD, false);
  // A child is already linked in a chain. Since only a chain's first value gets past this check,
  // comparing the two pointers below is enough to detect a chain appended to itself.
  if (tail_data->role == KIVO_DATA_ROLE_CHILD) return false;
  // Appending a chain to itself would close it into a ring.
  RVOT(head_data == tail_data, false);
  link_tail(head_data, tail_data);
  return true;
}

kivo_handle_t kivo_data_remove_head(kivo_handle_t old_head_handle) {
  kivo_data_t *old_head = as_data(old_head_handle);
  RVON(old_head, NULL);
  // A child's chain belongs to its head: detaching from the middle would
  // leave the head's count and tail wrong.
  RVOT(old_head->role == KIVO_DATA_ROLE_CHILD, NULL);
  // The rest of the chain is returned and the old head stays allocated, so the caller has both to
  // free. From a chain of 3, the second value becomes head with count 2 and inherits the tail.
  kivo_data_t *new_head = old_head->next;
  if (new_head != nullptr) {
    new_head->role = KIVO_DATA_ROLE_HEAD;
    new_head->tail = old_head->tail;
    new_head->count = old_head->count > 1 ? old_head->count - 1 : 1;
  }
  old_head->next = nullptr;
  old_head->tail = old_head;
  old_head->count = 1;
  old_head->role = KIVO_DATA_ROLE_NONE;
  return new_head;
}

uint32_t kivo_data_count(kivo_handle_t data_handle) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, 0);
  // Only a head's stored count covers the chain. From a child the walk counts that value and those
  // after it: the third of five gives 3.
  if (data->role == KIVO_DATA_ROLE_HEAD) return data->count;
  uint32_t n = 0;
  for (; data != nullptr; data = data->next) ++n;
  return n;
}

kivo_handle_t kivo_data_get_next(kivo_handle_t data) {
  kivo_data_t *d = as_data(data);
  return d != nullptr ? d->next : nullptr;
}

kivo_handle_t kivo_data_get_at(kivo_handle_t data, int32_t index) {
  kivo_data_t *d = as_data(data);
  // An index of 0 or below returns the starting value, and one past the end returns null.
  for (int32_t i = 0; i < index && d != nullptr; ++i) d = d->next;
  return d;
}

uint8_t kivo_data_get_type(kivo_handle_t data_handle) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, 0);
  return data->type;
}

bool kivo_data_get_value(kivo_handle_t data_handle, void *param1, void *param2) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, false);
  if (data->type == KIVO_DATA_TYPE_NIL) return true;
  if (data->type == KIVO_DATA_TYPE_STRING) {
    RVON(param2, false);
    auto *cap = static_cast<uint32_t *>(param2);
    uint32_t len = data->value.str.buf != nullptr ? data->value.str.len : 0;
    // A null param1 asks for the length only. Otherwise *param2 holds the capacity on entry and
    // the copied length on return; a capacity of 4 for 6 bytes fails and stays 4.
    if (param1 == nullptr) {
      *cap = len;
      return true;
    }
    if (*cap < len) return false;
    if (len > 0) memcpy(param1, data->value.str.buf, len);
    *cap = len;
    return true;
  }
  if (!kivo::data::valid_type(data->type)) return false;
  RVON(param1, false);
  if (data->type == KIVO_DATA_TYPE_TIME) {
    // A time value without its record has nothing to give.
    if (data->value.t == nullptr) return false;
    memcpy(param1, data->value.t, sizeof(kivo_data_time_t));
    return true;
  }
  // NIL, STRING, TIME and invalid codes have returned by now, so the size is between 1 and 8.
  memcpy(param1, &data->value, kivo::data::scalar_size(data->type));
  return true;
}

bool kivo_data_set_value(kivo_handle_t data_handle, const void *param1, const void *param2) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, false);
  if (data->type == KIVO_DATA_TYPE_NIL) return true;
  if (!kivo::data::valid_type(data->type)) return false;
  RVON(param1, false);
  if (data->type == KIVO_DATA_TYPE_STRING) {
    RVON(param2, false);
    uint32_t len = *static_cast<const uint32_t *>(param2);
    if (len == 0) return false;
    return kivo::data::replace_string(data, param1, len);
  }
  if (data->type == KIVO_DATA_TYPE_TIME) {
    // An existing time record is overwritten in place, including one inside a shared block.
    if (data->value.t == nullptr) {
      data->value.t = static_cast<kivo_data_time_t *>(kivo_mem_alloc(sizeof(kivo_data_time_t)));
      if (data->value.t == nullptr) return false;
    }
    memcpy(data->value.t, param1, sizeof(kivo_data_time_t));
    return true;
  }
  memcpy(&data->value, param1, kivo::data::scalar_size(data->type));
  return true;
}

uint32_t kivo_data_get_str_len(kivo_handle_t data_handle) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, 0);
  RVOF(KIVO_DATA_TYPE_STRING == data->type, 0);
  // This is the stored byte count, which includes a terminator only if one was stored as part of
  // the string.
  return data->value.str.len;
}

char *kivo_data_get_str_buffer(kivo_handle_t data_handle) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, NULL);
  RVOF(KIVO_DATA_TYPE_STRING == data->type, NULL);
  // The value keeps ownership of this buffer; the pointer ends with the next replacement of the
  // string or the freeing of the value.
  return data->value.str.buf;
}

}  // extern "C"
