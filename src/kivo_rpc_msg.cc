// RPC messages: the reference-counted element buffer, its writer and its
// reader. Every multi-byte value is big-endian in the buffer.
#include <string.h>

#include <new>

#include "kivo_mem.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_systick.h"

using kivo::internal::RpcOpenObject;

namespace {

// Also the capacity a new empty message promises, though its first 256 bytes sit in the object
// itself.
constexpr uint32_t kGrowStep = 65536;
constexpr uint32_t kHeader = 3;  // type byte and 16-bit id

// Value sizes of the fixed-size types; structs, arrays and strings have
// their own rules.
struct SizeTable {
  // Types without an entry count as 0 bytes, so an unlisted type or an end mark is walked as a
  // bare 3-byte header. Strings and structs are 0 here too, because rpc_element_size handles them
  // before it consults the table.
  uint8_t size[256] = {};
  constexpr SizeTable() {
    size[MSG_ELM_TYPE_ARRAY] = 4;
    size[10] = 8;
    size[11] = 1;
    size[MSG_ELM_TYPE_INT8] = 1;
    size[MSG_ELM_TYPE_INT16] = 2;
    size[MSG_ELM_TYPE_INT32] = 4;
    size[MSG_ELM_TYPE_INT64] = 8;
    size[MSG_ELM_TYPE_UINT8] = 1;
    size[MSG_ELM_TYPE_UINT16] = 2;
    size[MSG_ELM_TYPE_UINT32] = 4;
    size[MSG_ELM_TYPE_UINT64] = 8;
    size[40] = 4;
    size[41] = 8;
    size[50] = 16;
  }
};
constexpr SizeTable kSizes;

uint32_t load_be32(const uint8_t *p) {
  // The bytes are widened to unsigned before the shift; a plain `p[0] << 24` would be done in
  // signed int and could reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void store_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Copies `n` bytes reversed: host order to big-endian on this machine.
void copy_reversed(uint8_t *dst, const uint8_t *src, uint32_t n) {
  // The two ranges must not overlap. With n = 0 the body never runs, so `n - 1` is not evaluated.
  for (uint32_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

// Makes the memory behind `data` hold at least `need` bytes (need <=
// capacity), doubling so a message is still built in linear time. Nothing
// is zeroed: only written bytes are ever read.
bool grow_alloc(kivo_rpc_msg_t *msg, uint64_t need) {
  // 64-bit sizes keep the doubling from wrapping. From an alloc of 256, a need of 300 gives 1024;
  // from 1024, a need of 5000 goes 2048, 4096, 8192.
  uint64_t size = msg->alloc < 1024 ? 1024 : uint64_t{msg->alloc} * 2;
  while (size < need) size *= 2;
  // The cut still leaves enough room, because the caller guarantees need <= capacity.
  if (size > msg->capacity) size = msg->capacity;
  uint8_t *grown;
  // Inline bytes belong to the message object and cannot be resized, so the first growth takes a
  // separate block and copies what has been written.
  if (msg->data == msg->inline_data) {
    grown = static_cast<uint8_t *>(kivo_mem_realloc(nullptr, static_cast<size_t>(size) + 1));
    if (grown != nullptr) memcpy(grown, msg->data, msg->data_len);
  } else {
    grown = static_cast<uint8_t *>(kivo_mem_realloc(msg->data, static_cast<size_t>(size) + 1));
  }
  if (grown == nullptr) return false;
  // The bytes may have moved: pointers into the old buffer, such as those from
  // kivo_rpc_msg_get_raw_buffer, are stale after this.
  msg->data = grown;
  msg->alloc = static_cast<uint32_t>(size);
  return true;
}

// Makes room for `n` more bytes. Doubling keeps a large message linear to
// build; capacities stay multiples of 64 KiB.
bool reserve(kivo_rpc_msg_t *msg, uint64_t n) {
  uint64_t need = uint64_t{msg->data_len} + n;
  // This test uses alloc, not capacity: a received message of 10 bytes has capacity 10 but 256
  // inline bytes, and can be extended into them without any growth.
  if (need <= msg->alloc) return true;
  if (need > msg->capacity) {
    // The limit is one below the 32-bit maximum because every buffer is allocated one byte larger
    // than its size.
    if (need > UINT32_MAX - 1) return false;
    // Doubles until the need fits: with a capacity of 65536, a need of 70000 gives 131072.
    uint64_t cap = msg->capacity;
    while (cap < need) cap = cap < kGrowStep ? kGrowStep : cap * 2;
    // Doubling past 2 GiB would leave the 32-bit range, so the need is rounded up to the next 64
    // KiB step instead: 3000000000 becomes 3000041472. If even that rounds up to 4 GiB, the exact
    // need is used.
    if (cap > UINT32_MAX - 1) cap = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (cap > UINT32_MAX - 1) cap = need;
    uint32_t old = msg->capacity;
    // Capacity has to rise before grow_alloc runs, which cuts its size to it; a failed allocation
    // puts the old value back.
    msg->capacity = static_cast<uint32_t>(cap);
    if (!grow_alloc(msg, need)) {
      msg->capacity = old;
      return false;
    }
    return true;
  }
  return grow_alloc(msg, need);
}

// rpc_msg_update_child_count: counts an element into the innermost open
// object; an array refuses a child of another type than its first.
int32_t rpc_msg_update_child_count(kivo_rpc_msg_t *msg, uint8_t elm_type, bool apply) {
  // Writers call this twice: with `apply` false to check before they reserve room, and with
  // `apply` true once the room is there. A refused or failed write thus leaves the counts as they
  // were. Top-level elements have no open object and are not counted.
  RpcOpenObject *o = msg->open;
  if (o == nullptr) return 0;
  if (o->type == MSG_ELM_TYPE_ARRAY) {
    if (o->child_type != 0 && o->child_type != elm_type) {
      KIVO_ERROR("elm_type [%d] mismatch, expect [%d]", elm_type, o->child_type);
      return -1;
    }
    if (apply) {
      o->child_type = elm_type;
      ++o->child_count;
    }
    return 0;
  }
  if (o->type != MSG_ELM_TYPE_STRUCT) {
    KIVO_ERROR("invalid object type [%d]", o->type);
    return -1;
  }
  if (apply) ++o->child_count;
  return 0;
}

// Writes a 7-byte opening (type, id, child count) and pushes a record on the `open` list. Later
// writes count into that record until the matching end call pops it. Id 0 is refused.
int32_t rpc_msg_write_object_begin(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t type) {
  RVON(msg, -1);
  RVOF(elm_id != 0, -1);
  KIVO_DEBUG("offset = [%u], type = [%u], elm_id = [%u]", msg->data_len, type, elm_id);
  int32_t rc = rpc_msg_update_child_count(msg, type, false);
  RVOF(0 == rc, rc);
  // This memory must come zeroed: child_type and child_count are not set below, and an array takes
  // a child_type of 0 to mean that it has no child yet.
  auto *o = static_cast<RpcOpenObject *>(kivo_mem_alloc(sizeof(RpcOpenObject)));
  if (o == nullptr || !reserve(msg, kHeader + 4)) {
    kivo_mem_free(o);
    return -1;
  }
  // Must run before `msg->open` changes, so that the new object is counted in its parent and not
  // in itself.
  rpc_msg_update_child_count(msg, type, true);
  uint8_t *p = msg->data + msg->data_len;
  p[0] = type;
  store_be16(p + 1, elm_id);
  // A placeholder; the real count is known only when the object ends.
  store_be32(p + 3, 0);
  o->prev = msg->open;
  o->type = type;
  o->elm_id = elm_id;
  // Kept as an offset, since a pointer would go stale when the buffer grows. An object begun at
  // offset 0 has its count at 3 and its first child at 7.
  o->count_pos = msg->data_len + kHeader;
  msg->open = o;
  msg->data_len += kHeader + 4;
  return 0;
}

// Objects must be closed innermost first, with the end call of their own type. The end mark is a
// 3-byte header repeating the object's id, and it is not counted as a child.
int32_t rpc_msg_write_object_end(kivo_rpc_msg_t *msg, uint8_t begin_type, uint8_t end_type) {
  RVON(msg, -1);
  RpcOpenObject *o = msg->open;
  if (o == nullptr || o->type != begin_type) {
    KIVO_ERROR("invalid operation");
    return -1;
  }
  KIVO_DEBUG("offset = [%u], type = [%u], elm_id = [%u]", msg->data_len, end_type, o->elm_id);
  // On failure nothing has changed and the object is still open.
  if (!reserve(msg, kHeader)) return -1;
  uint8_t *p = msg->data + msg->data_len;
  p[0] = end_type;
  store_be16(p + 1, o->elm_id);
  msg->data_len += kHeader;
  // Fills in the count left at 0 by the begin call. The address is worked out here, after reserve,
  // which may have moved the buffer.
  store_be32(msg->data + o->count_pos, o->child_count);
  msg->open = o->prev;
  kivo_mem_free(o);
  return 0;
}

// The value part of the current element; false for structs, arrays and an
// element that does not fit.
bool value_span(const kivo_rpc_msg_iter_t *it, const uint8_t **value, uint32_t *len) {
  // For a string the length excludes the closing zero byte; for other types it comes from the size
  // table. The fit check comes first, so the type and length bytes read below are inside the
  // message.
  const kivo_rpc_msg_t *m = it->msg;
  if (kivo::internal::rpc_element_size(m->data, m->data_len, it->offset) < 0) return false;
  uint8_t type = m->data[it->offset];
  if (type == MSG_ELM_TYPE_STRING) {
    *len = load_be32(m->data + it->offset + kHeader);
    *value = m->data + it->offset + kHeader + 4;
  } else {
    *len = kSizes.size[type];
    *value = m->data + it->offset + kHeader;
  }
  return true;
}

void free_open_objects(kivo_rpc_msg_t *msg) {
  // Finds records only when a message is released with objects begun but never ended.
  while (RpcOpenObject *o = msg->open) {
    msg->open = o->prev;
    kivo_mem_free(o);
  }
}

// A message with room for `capacity` bytes, of which `first` are allocated
// now (the rest as they are written).
kivo_rpc_msg_t *new_message(uint32_t capacity, uint32_t first) {
  // Not zeroed: the fields are set here, the data bytes only as written.
  void *block = kivo_mem_realloc(nullptr, sizeof(kivo_rpc_msg_t));
  if (block == nullptr) return nullptr;
  // Without parentheses this runs the atomic's constructor but does not zero the inline buffer.
  // Every other field therefore has to be assigned by hand below.
  auto *msg = new (block) kivo_rpc_msg_t;
  msg->last_tick = 0;
  msg->user_data = 0;
  msg->open = nullptr;
  msg->seq_no = 0;
  msg->msg_id = 0;
  msg->rsp_flag_or_code = 0;
  msg->data_len = 0;
  if (first <= kivo_rpc_msg_t::kInlineBytes) {
    msg->data = msg->inline_data;
    msg->alloc = kivo_rpc_msg_t::kInlineBytes;
  } else {
    msg->data = static_cast<uint8_t *>(kivo_mem_realloc(nullptr, size_t{first} + 1));
    msg->alloc = first;
  }
  // The inline buffer is never null, so this catches only a failed separate allocation.
  if (msg->data == nullptr) {
    msg->~kivo_rpc_msg_t();
    kivo_mem_free(msg);
    return nullptr;
  }
  msg->data[0] = 0;
  msg->capacity = capacity;
  // The caller owns this first reference. Relaxed order is enough, as no other thread can see the
  // message yet.
  msg->ref_count.store(1, std::memory_order_relaxed);
  return msg;
}

// Finds the first element with `elm_id` of type `elm_type`; the iterator is
// left on it. Failures are KIVO_ERRLN of the lookup functions.
int32_t find_element(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t elm_type,
                     kivo_rpc_msg_iter_t **it) {
  // May leave an iterator in `*it` even when the search fails, so callers start with null and call
  // kivo_rpc_msg_read_end whatever the result.
  if (kivo_rpc_msg_read_begin(msg, it) != 0) {
    KIVO_DEBUG("failed to read message!");
    return KIVO_ERRLN;
  }
  // read_begin does not check the first element, so it is checked here; kivo_rpc_msg_next_element
  // checks the later ones. The walk is flat: elements inside structs and arrays are visited too
  // and can match.
  int32_t rc = (*it)->offset < msg->data_len &&
                       kivo::internal::rpc_element_size(msg->data, msg->data_len, 0) >= 0
                   ? 0
                   : -2;
  while (rc == 0 && kivo_rpc_msg_element_id(*it) != elm_id) rc = kivo_rpc_msg_next_element(*it);
  if (rc != 0) return KIVO_ERRLN;
  uint8_t found = kivo_rpc_msg_element_type(*it);
  // The first element with the id decides: if its type differs, the search fails without trying
  // later elements with the same id.
  if (found != elm_type) {
    KIVO_ERROR("invalid element type [%d], expect [%d]", found, elm_type);
    return KIVO_ERRLN;
  }
  return 0;
}

}  // namespace

namespace kivo::internal {

int64_t rpc_element_size(const uint8_t *data, uint32_t len, uint32_t offset) {
  // The sum is 64-bit, so an offset near the 32-bit maximum cannot wrap and pass the test.
  if (uint64_t{offset} + kHeader > len) return -1;
  uint8_t type = data[offset];
  uint64_t size;
  if (type == MSG_ELM_TYPE_STRUCT || type == MSG_ELM_TYPE_ARRAY) {
    // Only the child count belongs to the value, so stepping over it lands on the first child
    // instead of skipping the whole object.
    size = 4;
  } else if (type == MSG_ELM_TYPE_STRING) {
    // The four length bytes must be present before they are loaded.
    if (uint64_t{offset} + kHeader + 4 > len) return -1;
    uint64_t l = load_be32(data + offset + kHeader);
    // Length field, text and zero byte: "hi" gives 4 + 2 + 1 = 7, or 10 bytes with the header.
    size = 4 + l + 1;
    // The zero byte must be there, so the bytes can be read as text.
    if (uint64_t{offset} + kHeader + size > len || data[offset + kHeader + 4 + l] != 0) return -1;
  } else {
    size = kSizes.size[type];
  }
  if (uint64_t{offset} + kHeader + size > len) return -1;
  return static_cast<int64_t>(size);
}

kivo_rpc_msg_t *rpc_msg_from_bytes(const uint8_t *bytes, uint32_t len, uint32_t seq_no,
                                   uint32_t msg_id, uint32_t rsp_flag_or_code) {
  // The elements are not checked here; the readers test each one when they reach it.
  kivo_rpc_msg_t *msg = new_message(len, len);
  if (msg == nullptr) return nullptr;
  if (len > 0) memcpy(msg->data, bytes, len);
  msg->data_len = len;
  msg->seq_no = seq_no;
  msg->msg_id = msg_id;
  msg->rsp_flag_or_code = rsp_flag_or_code;
  return msg;
}

}  // namespace kivo::internal

extern "C" {

kivo_rpc_msg_t *kivo_rpc_msg_create(void) {
  kivo_rpc_msg_t *msg = new_message(kGrowStep, 0);
  if (msg != nullptr) KIVO_DEBUG("msg = [%p], ref_count = [%d]", msg, 1);
  return msg;
}

int32_t kivo_rpc_msg_add_ref(kivo_rpc_msg_t *msg_h) {
  RVON(msg_h, KIVO_ERRLN);
  int32_t n = msg_h->ref_count.fetch_add(1, std::memory_order_relaxed) + 1;
  KIVO_DEBUG("msg = [%p], ref_count = [%d]", msg_h, n);
  return n;
}

int32_t kivo_rpc_msg_release(kivo_rpc_msg_t *msg) {
  if (msg == nullptr) return 0;
  // Release order publishes this thread's writes, and acquire order lets the last holder see those
  // of the others before it frees the message.
  int32_t n = msg->ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  KIVO_DEBUG("msg = [%p], ref_count = [%d]", msg, n);
  if (n <= 0) {
    free_open_objects(msg);
    // Inline data is part of the message's own block and must not be freed separately.
    if (msg->data != msg->inline_data) kivo_mem_free(msg->data);
    msg->~kivo_rpc_msg_t();
    kivo_mem_free(msg);
  }
  return n;
}

// The message keeps ownership: the pointer is good only while a reference is held and no write
// makes the buffer grow.
uint8_t *kivo_rpc_msg_get_raw_buffer(kivo_rpc_msg_t *msg) {
  return msg != nullptr ? msg->data : nullptr;
}
uint32_t kivo_rpc_msg_buffer_len(kivo_rpc_msg_t *msg) { return msg != nullptr ? msg->data_len : 0; }
uint32_t kivo_rpc_msg_seq_no(kivo_rpc_msg_t *msg) { return msg != nullptr ? msg->seq_no : 0; }
uint32_t kivo_rpc_msg_id(kivo_rpc_msg_t *msg) { return msg != nullptr ? msg->msg_id : 0; }

kivo_rpc_msg_t *kivo_rpc_msg_set_user_data(kivo_rpc_msg_t *msg, uint64_t user_data) {
  if (msg != nullptr) msg->user_data = user_data;
  return msg;
}
uint64_t kivo_rpc_msg_get_user_data(kivo_rpc_msg_t *msg) {
  return msg != nullptr ? msg->user_data : 0;
}
uint32_t kivo_rpc_msg_last_tick(kivo_rpc_msg_t *msg) { return msg != nullptr ? msg->last_tick : 0; }
uint32_t kivo_rpc_msg_ticks_after_sent(kivo_rpc_msg_t *msg) {
  return msg != nullptr ? kivo_systick_elapsed(msg->last_tick) : 0;
}

int32_t kivo_rpc_msg_write_struct_begin(kivo_rpc_msg_t *msg, uint16_t elm_id) {
  return rpc_msg_write_object_begin(msg, elm_id, MSG_ELM_TYPE_STRUCT);
}
int32_t kivo_rpc_msg_write_array_begin(kivo_rpc_msg_t *msg, uint16_t elm_id) {
  return rpc_msg_write_object_begin(msg, elm_id, MSG_ELM_TYPE_ARRAY);
}
int32_t kivo_rpc_msg_write_struct_end(kivo_rpc_msg_t *msg) {
  return rpc_msg_write_object_end(msg, MSG_ELM_TYPE_STRUCT, MSG_ELM_TYPE_STRUCT_END);
}
int32_t kivo_rpc_msg_write_array_end(kivo_rpc_msg_t *msg) {
  return rpc_msg_write_object_end(msg, MSG_ELM_TYPE_ARRAY, MSG_ELM_TYPE_ARRAY_END);
}

// Appends one whole element. Fixed-size values are passed in host byte order, and value_len may be
// 0 to take the size from the type. All checks and the reserve come before the first change, so a
// failed call leaves the content and counts untouched.
int32_t kivo_rpc_msg_write_element_value(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t elm_type,
                                         const void *value, uint32_t value_len) {
  RVON(msg, -1);
  RVOF(elm_id != 0, -2);
  KIVO_DEBUG("offset = [%u], elm_type = [%u], elm_id = [%u]", msg->data_len, elm_type, elm_id);
  // Objects need an open record to collect their child count, so they go through the begin and end
  // calls.
  if (elm_type >= MSG_ELM_TYPE_STRUCT && elm_type <= MSG_ELM_TYPE_ARRAY_END) {
    KIVO_ERROR("unexpected elm_type [%d]", elm_type);
    return -1;
  }
  bool is_string = elm_type == MSG_ELM_TYPE_STRING;
  uint32_t expect;
  if (is_string) {
    // A string given with length 0 is measured up to its zero byte; a null value with length 0
    // writes an empty string.
    expect = value_len != 0 || value == nullptr
                 ? value_len
                 : static_cast<uint32_t>(strlen(static_cast<const char *>(value)));
  } else {
    expect = kSizes.size[elm_type];
  }
  if (value_len != 0 && value_len != expect) {
    KIVO_ERROR("invalid value len [%d] for type [%d], expect len [%d]!", value_len, elm_type,
               expect);
    return -1;
  }
  RVOT(value == nullptr && expect > 0, -1);
  int32_t rc = rpc_msg_update_child_count(msg, elm_type, false);
  RVOF(0 == rc, rc);
  // An UINT32 takes 3 + 4 = 7 bytes, the string "hi" takes 3 + 4 + 2 + 1 = 10. A 64-bit sum keeps
  // a huge string length from wrapping.
  uint64_t total = kHeader + (is_string ? 4 + uint64_t{expect} + 1 : expect);
  if (!reserve(msg, total)) return -1;
  rpc_msg_update_child_count(msg, elm_type, true);
  // Taken only after reserve, which may have moved the buffer.
  uint8_t *p = msg->data + msg->data_len;
  p[0] = elm_type;
  store_be16(p + 1, elm_id);
  if (is_string) {
    store_be32(p + kHeader, expect);
    if (expect > 0) memcpy(p + kHeader + 4, value, expect);
    p[kHeader + 4 + expect] = 0;
  } else {
    copy_reversed(p + kHeader, static_cast<const uint8_t *>(value), expect);
  }
  msg->data_len += static_cast<uint32_t>(total);
  return 0;
}

// The iterator holds its own reference, so the message outlives it; kivo_rpc_msg_read_end gives
// both back. An empty message also succeeds, with the iterator already at the end.
int32_t kivo_rpc_msg_read_begin(kivo_rpc_msg_t *msg, kivo_rpc_msg_iter_t **it) {
  RVON(it, -1);
  RVON(msg, -1);
  auto *iter = static_cast<kivo_rpc_msg_iter_t *>(kivo_mem_alloc(sizeof(kivo_rpc_msg_iter_t)));
  RVON(iter, -1);
  kivo_rpc_msg_add_ref(msg);
  iter->msg = msg;
  iter->offset = 0;
  *it = iter;
  if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_DEBUG) {
    kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, __func__,
                 "[BUF]", msg->data, msg->data_len);
  }
  return 0;
}

// Returns 0 when on a new element, -2 on reaching the end and -1 when called at the end. For a
// struct holding one INT8, the offsets are 0, 7 (the INT8), 11 (the end mark) and 14 (the end).
int32_t kivo_rpc_msg_next_element(kivo_rpc_msg_iter_t *it) {
  RVON(it, -1);
  RVOF(it->offset < it->msg->data_len, -1);
  int64_t size = kivo::internal::rpc_element_size(it->msg->data, it->msg->data_len, it->offset);
  // An element that does not fit whole ends the walk: nothing after it can
  // be found reliably.
  uint64_t next = size < 0 ? it->msg->data_len : uint64_t{it->offset} + kHeader + uint64_t(size);
  // Looks ahead so that the iterator never stops on an element that is cut short; it goes to the
  // end instead.
  if (next < it->msg->data_len &&
      kivo::internal::rpc_element_size(it->msg->data, it->msg->data_len,
                                       static_cast<uint32_t>(next)) < 0) {
    next = it->msg->data_len;
  }
  it->offset = static_cast<uint32_t>(next);
  return it->offset < it->msg->data_len ? 0 : -2;
}

// When this step reaches the end, the iterator is freed and the caller's pointer cleared, so an
// old copy of it must not be used. An iterator already at the end on entry is left for the caller
// to end.
int32_t kivo_rpc_msg_read_next(kivo_rpc_msg_iter_t **it) {
  kivo_rpc_msg_iter_t *itor = it != nullptr ? *it : nullptr;
  RVON(itor, KIVO_ERRLN);
  RVOF((*it)->offset < (*it)->msg->data_len, KIVO_ERRLN);
  if (kivo_rpc_msg_next_element(itor) == 0) return 0;
  kivo_rpc_msg_read_end(itor);
  *it = nullptr;
  return KIVO_ERRLN;
}

uint16_t kivo_rpc_msg_element_id(kivo_rpc_msg_iter_t *it) {
  RVON(it, KIVO_RPC_INVALID_ELEM_ID);
  RVOF(it->offset < it->msg->data_len, KIVO_RPC_INVALID_ELEM_ID);
  // The first element has not been checked by read_begin, so its id bytes may be missing.
  if (uint64_t{it->offset} + kHeader > it->msg->data_len) return KIVO_RPC_INVALID_ELEM_ID;
  const uint8_t *p = it->msg->data + it->offset;
  return static_cast<uint16_t>((p[1] << 8) | p[2]);
}

uint8_t kivo_rpc_msg_element_type(kivo_rpc_msg_iter_t *it) {
  RVON(it, MSG_ELM_TYPE_NULL);
  RVOF(it->offset < it->msg->data_len, MSG_ELM_TYPE_NULL);
  return it->msg->data[it->offset];
}

// Counts direct children only. The number is read from the bytes as written or received and is not
// compared with the elements that follow; an object not yet ended still shows 0.
uint32_t kivo_rpc_msg_element_child_count(kivo_rpc_msg_iter_t *it) {
  RVON(it, 0);
  RVOF(it->offset < it->msg->data_len, 0);
  uint8_t type = it->msg->data[it->offset];
  if (type != MSG_ELM_TYPE_STRUCT && type != MSG_ELM_TYPE_ARRAY) return 0;
  if (kivo::internal::rpc_element_size(it->msg->data, it->msg->data_len, it->offset) < 0) return 0;
  return load_be32(it->msg->data + it->offset + kHeader);
}

// Gives a pointer into the message, not a copy: fixed-size values are still big-endian there, and
// a string's length leaves out its zero byte. Growth of the buffer or the last release ends its
// validity.
int32_t kivo_rpc_msg_element_value_ptr(kivo_rpc_msg_iter_t *it, void **elm_value,
                                       uint32_t *value_len) {
  RVON(it, -1);
  RVOF(it->offset < it->msg->data_len, -1);
  RVON(elm_value, -2);
  uint8_t type = it->msg->data[it->offset];
  if (type >= MSG_ELM_TYPE_STRUCT && type <= MSG_ELM_TYPE_ARRAY_END) {
    KIVO_ERROR("invalid elm_type [%d]", type);
    return -1;
  }
  const uint8_t *value;
  uint32_t len;
  if (!value_span(it, &value, &len)) {
    KIVO_DEBUG("element at offset [%u] does not fit the message", it->offset);
    return -1;
  }
  KIVO_DEBUG("elm_type = [%d], v_offset = [%u], v_size = [%u], it->offset = [%u]", type,
             static_cast<uint32_t>(value - it->msg->data), len, it->offset);
  if (value_len != nullptr) *value_len = len;
  *elm_value = const_cast<uint8_t *>(value);
  return 0;
}

// `*elm_value_len` is the room on entry and the size copied on success; when the room is too
// small, both outputs stay as they were.
int32_t kivo_rpc_msg_element_value(kivo_rpc_msg_iter_t *it, void *elm_value,
                                   uint32_t *elm_value_len) {
  RVON(it, -1);
  RVOF(it->offset < it->msg->data_len, -1);
  RVON(elm_value, -2);
  RVON(elm_value_len, -3);
  void *src;
  uint32_t len;
  int32_t rc = kivo_rpc_msg_element_value_ptr(it, &src, &len);
  if (rc != 0) return rc;
  uint8_t type = it->msg->data[it->offset];
  if (*elm_value_len < len) {
    KIVO_ERROR("element type [%d], value_len [%d] < actual size [%d]", type, *elm_value_len, len);
    return -2;
  }
  if (type == MSG_ELM_TYPE_STRING) {
    // The closing zero byte is not copied, so a caller wanting text must add it.
    if (len > 0) memcpy(elm_value, src, len);
  } else {
    copy_reversed(static_cast<uint8_t *>(elm_value), static_cast<const uint8_t *>(src), len);
  }
  *elm_value_len = len;
  return 0;
}

int32_t kivo_rpc_msg_read_end(kivo_rpc_msg_iter_t *it) {
  if (it == nullptr) return 0;
  // Can free the message, if the caller's own reference is already gone.
  kivo_rpc_msg_release(it->msg);
  kivo_mem_free(it);
  return 0;
}

int32_t kivo_rpc_msg_read_element(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t elm_type,
                                  void *value, uint32_t value_size, uint32_t *value_len) {
  kivo_rpc_msg_iter_t *it = nullptr;
  int32_t result = find_element(msg, elm_id, elm_type, &it);
  if (result == 0) {
    uint32_t len = value_size;
    if (kivo_rpc_msg_element_value(it, value, &len) != 0) {
      result = KIVO_ERRLN;
      KIVO_ERROR("failed to read element value, rc = [%d]", result);
    } else if (value_len != nullptr) {
      *value_len = len;
    }
  }
  // Runs after failures too, since find_element may have left an iterator; null is accepted.
  kivo_rpc_msg_read_end(it);
  return result;
}

int32_t kivo_rpc_msg_get_element_ptr(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t elm_type,
                                     void **value, uint32_t *value_len) {
  kivo_rpc_msg_iter_t *it = nullptr;
  int32_t result = find_element(msg, elm_id, elm_type, &it);
  if (result == 0) {
    int32_t rc = kivo_rpc_msg_element_value_ptr(it, value, value_len);
    if (rc != 0) {
      KIVO_ERROR("failed to get element [%d] pointer with type [%d], rc = [%d]", elm_id, elm_type,
                 rc);
      result = KIVO_ERRLN;
    }
  }
  // Drops the reference taken for the search, so the pointer handed out relies on the caller's own
  // reference to the message.
  kivo_rpc_msg_read_end(it);
  return result;
}

}  // extern "C"
