// Receiving files over RPC: the begin, block and end requests answered on
// the receiving endpoint's loop thread, one record per active transfer.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_md5.h"
#include "kivo_mem.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_str.h"
#include "kivo_systick.h"

namespace {

using kivo::internal::CriticalSectionLock;
using kivo::internal::RpcFileState;

// The block size this receiver answers with when the sender proposes less:
// each block costs a round trip.
constexpr uint32_t kPreferredBlockSize = KIVO_RPC_FILE_MAX_BLOCK_SIZE;

// A transfer whose record saw no request for this long (the idle limit of
// an incoming endpoint) no longer holds its path against a new one.
// Tests shorten it.
std::atomic<uint32_t> g_stale_ms{30000};

// One transfer in progress. From a successful begin until its end request, the table in
// RpcFileState holds it under `token`. Whoever takes it out of the table must pass it to
// kivo_rpc_file_recv_destroy.
struct FileRecv {
  uint64_t token;
  char *path;
  // The digest announced by the begin request, compared with that of the finished file at the end
  // request.
  char md5[33];
  uint32_t file_size;
  uint32_t block_size;
  uint32_t blocks;
  uint32_t write_size;  // bytes of the file on disk, the resumed part included
  // The start position really used, which can be lower than the one asked for.
  uint32_t start_pos;
  // -1 while no file is open; on_rpc_file_recv_end sets it back after closing.
  int fd;
  uint32_t percent;
  uint32_t last_tick;
};

// Rounds down, so 999 of 1000 gives 99. The product is formed in 64 bits because 32 would overflow
// once `part` exceeds about 42.9 million. The result is not capped: 150 of 100 gives 150.
uint32_t percent_of(uint32_t part, uint32_t whole) {
  return whole == 0 ? 100 : static_cast<uint32_t>(uint64_t{part} * 100 / whole);
}

// Accepts null and a half-built record, which lets kivo_rpc_file_recv_create use it on its failure
// path. It does not touch the table, so a record that was added must be removed first, or the
// table would keep a dangling pointer.
void kivo_rpc_file_recv_destroy(FileRecv *rx) {
  if (rx == nullptr) return;
  if (rx->fd >= 0) close(rx->fd);
  kivo_mem_free(rx->path);
  kivo_mem_free(rx);
}

// Opens the path the application chose without following a link in its
// last component; only a regular file is written. A file shorter than the
// asked start position makes the transfer start at its end instead, so no
// hole of zeros is left in it.
FileRecv *kivo_rpc_file_recv_create(const char *path, uint32_t file_size, uint32_t block_size,
                                    uint32_t start_pos, const char *md5) {
  KIVO_DEBUG(
      "file_path_name = [%s], file_size = [%u], block_size = [%u], start_pos = [%u], md5_sum = "
      "[%s]",
      path, file_size, block_size, start_pos, md5);
  auto *rx = static_cast<FileRecv *>(kivo_mem_alloc(sizeof(FileRecv)));
  RVON(rx, NULL);
  // Set before the first step that can fail, so that destroying the record early does not close a
  // descriptor it never opened.
  rx->fd = -1;
  do {
    rx->path = kivo_str_dup(path);
    BON(rx->path);
    // Copies 32 characters without looking for a terminator; the caller must have checked the text
    // with md5_text.
    memcpy(rx->md5, md5, 32);
    rx->md5[32] = '\0';
    rx->file_size = file_size;
    rx->block_size = block_size;
    rx->last_tick = kivo_systick_get();
    // Read access is needed because the end request computes the digest through this same
    // descriptor. O_APPEND places each block at the end of the file, which the truncation below
    // makes equal to the start position.
    rx->fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    KIVO_DEBUG("open file [%s] for write, return [%d]", path, rx->fd);
    if (rx->fd < 0) {
      int err = errno;
      KIVO_ERROR("failed to open file (%s) for write, error = [%d] (%s)", path, err, strerror(err));
      break;
    }
    struct stat st;
    if (fstat(rx->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      KIVO_ERROR("failed to open file (%s) for write: not a regular file", path);
      break;
    }
    // Compared in 64 bits, so a file of 4 GiB or more is not mistaken for a short one. The
    // narrowing below loses nothing, as the size is then less than a 32-bit value. With 1000 bytes
    // on disk, a start of 4096 becomes 1000, while a start of 600 stays.
    if (static_cast<uint64_t>(st.st_size) < start_pos)
      start_pos = static_cast<uint32_t>(st.st_size);
    // Drops what lies beyond the start position, so the first appended block lands exactly there.
    // A start of 0 empties an existing file.
    if (ftruncate(rx->fd, start_pos) != 0) {
      int err = errno;
      KIVO_ERROR("failed to truncate file size to [%d], error = [%d] (%s)", start_pos, err,
                 strerror(err));
      break;
    }
    rx->start_pos = start_pos;
    rx->write_size = start_pos;
    return rx;
  } while (0);
  kivo_rpc_file_recv_destroy(rx);
  return nullptr;
}

// Removes a transfer from the table and closes its file.
void drop_transfer(RpcFileState *fs, FileRecv *rx) {
  {
    CriticalSectionLock guard(&fs->lock);
    kivo_hash_remove_ex(fs->table, &rx->token, sizeof(rx->token));
  }
  kivo_rpc_file_recv_destroy(rx);
}

// Drops the transfers whose senders have sent nothing for the idle limit:
// their senders gave up (stopped, timed out, went away), and each holds an
// open file. Runs at most every kSweepMs.
constexpr uint32_t kSweepMs = 1000;

void sweep_idle(RpcFileState *fs) {
  uint32_t limit = g_stale_ms.load(std::memory_order_relaxed);
  uint32_t every = limit < kSweepMs ? limit : kSweepMs;
  CriticalSectionLock guard(&fs->lock);
  if (fs->table == KIVO_INVALID_HANDLE) return;
  if (fs->last_sweep != 0 && kivo_systick_elapsed(fs->last_sweep) < every) return;
  fs->last_sweep = kivo_systick_get();
  if (fs->last_sweep == 0) fs->last_sweep = 1;
  for (kivo_hash_item_t *it = kivo_hash_item_next(fs->table, nullptr); it != nullptr;) {
    auto *rx = static_cast<FileRecv *>(kivo_hash_item_value(it));
    it = kivo_hash_item_next(fs->table, it);
    uint32_t idle = kivo_systick_elapsed(rx->last_tick);
    if (idle <= limit) continue;
    KIVO_WARN("file [%s]: no request for %u ms, transfer dropped", rx->path, idle);
    kivo_hash_remove_ex(fs->table, &rx->token, sizeof(rx->token));
    kivo_rpc_file_recv_destroy(rx);
  }
}

// A text element that is one whole C string: not empty, terminated, with no
// zero byte inside.
bool whole_text(const void *p, uint32_t len) {
  const char *s = static_cast<const char *>(p);
  // `len` must not count the terminator: "a.txt" passes with 5 when a zero byte follows, and fails
  // with 6 because memchr then finds that zero. The byte just after the element is read too, so it
  // must be readable.
  return p != nullptr && len > 0 && s[len] == '\0' && memchr(s, '\0', len) == nullptr;
}

// Upper-case digits are refused here because the end request compares the digests byte for byte
// with strcmp.
bool md5_text(const void *p, uint32_t len) {
  if (len != 32 || !whole_text(p, len)) return false;
  const char *s = static_cast<const char *>(p);
  for (uint32_t i = 0; i < len; ++i) {
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// What a begin request asks for; the texts point into the request.
struct BeginAsk {
  const char *name = nullptr;
  const char *md5 = nullptr;
  uint32_t file_size = 0, block_size = 0, start_pos = 0;
};

// Reads and checks the begin request's elements: 0, or the reply's code.
int32_t read_begin_ask(kivo_rpc_msg_t *msg, BeginAsk *ask) {
  void *name = nullptr, *md5 = nullptr;
  uint32_t name_len = 0, md5_len = 0;
  int32_t rc =
      kivo_rpc_msg_get_element_ptr(msg, MSG_ELM_FILE_NAME, MSG_ELM_TYPE_STRING, &name, &name_len);
  if (rc != 0) {
    KIVO_DEBUG("msg = [%p], no MSG_ELM_FILE_NAME!", msg);
    return rc;
  }
  if (name == nullptr) {
    KIVO_DEBUG("msg = [%p], no value in MSG_ELM_FILE_NAME!", msg);
    return KIVO_ERRLN;
  }
  if (!whole_text(name, name_len)) {
    KIVO_WARN("msg = [%p], file name refused: empty or holding a zero byte", msg);
    return KIVO_ERRLN;
  }
  rc = kivo_rpc_msg_get_element_ptr(msg, MSG_ELM_MD5_SUM, MSG_ELM_TYPE_STRING, &md5, &md5_len);
  if (rc != 0) {
    KIVO_DEBUG("msg = [%p], failed to read MSG_ELM_MD5_SUM!", msg);
    return rc;
  }
  if (!md5_text(md5, md5_len)) {
    KIVO_WARN("msg = [%p], MD5 text refused: not 32 lower-case hexadecimal digits", msg);
    return KIVO_ERRLN;
  }
  ask->name = static_cast<const char *>(name);
  ask->md5 = static_cast<const char *>(md5);
  rc = kivo_rpc_msg_read_element(msg, MSG_ELM_FILE_SIZE, MSG_ELM_TYPE_UINT32, &ask->file_size,
                                 sizeof(ask->file_size), nullptr);
  if (rc != 0) {
    KIVO_DEBUG("msg = [%p], failed to read MSG_ELM_FILE_SIZE!", msg);
    return rc;
  }
  rc = kivo_rpc_msg_read_element(msg, MSG_ELM_BLOCK_SIZE, MSG_ELM_TYPE_UINT32, &ask->block_size,
                                 sizeof(ask->block_size), nullptr);
  if (rc != 0) {
    KIVO_DEBUG("msg = [%p], failed to read MSG_ELM_BLOCK_SIZE!", msg);
    return rc;
  }
  if (kivo_rpc_msg_read_element(msg, MSG_ELM_START_POS, MSG_ELM_TYPE_UINT32, &ask->start_pos,
                                sizeof(ask->start_pos), nullptr) != 0) {
    ask->start_pos = 0;
  }
  // Every block costs a round trip: ask for large ones, within the cap.
  if (ask->block_size < kPreferredBlockSize) ask->block_size = kPreferredBlockSize;
  if (ask->block_size > KIVO_RPC_FILE_MAX_BLOCK_SIZE)
    ask->block_size = KIVO_RPC_FILE_MAX_BLOCK_SIZE;
  return 0;
}

// False when a live transfer holds `path`. One whose sender gave up long
// ago (stopped, or timed out) is dropped: a new transfer of the file, a
// resumed one above all, takes its place.
bool free_path(RpcFileState *fs, const char *path) KIVO_REQUIRES(fs->lock) {
  for (kivo_hash_item_t *it = kivo_hash_item_next(fs->table, nullptr); it != nullptr;
       it = kivo_hash_item_next(fs->table, it)) {
    auto *old = static_cast<FileRecv *>(kivo_hash_item_value(it));
    if (strcmp(old->path, path) != 0) continue;
    uint32_t idle = kivo_systick_elapsed(old->last_tick);
    if (idle <= g_stale_ms.load(std::memory_order_relaxed)) {
      KIVO_WARN("file [%s] already in receiving!", path);
      return false;
    }
    KIVO_WARN("file [%s]: a transfer idle for %u ms is replaced", path, idle);
    kivo_hash_remove_ex(fs->table, &old->token, sizeof(old->token));
    kivo_rpc_file_recv_destroy(old);
    break;
  }
  return true;
}

// The new transfer's record in `*out`, with its file open and a token of
// its own, in the table: 0, or the reply's code when the path is busy or
// the record cannot be made.
int32_t add_transfer(RpcFileState *fs, const char *path, const BeginAsk &ask, FileRecv **out) {
  CriticalSectionLock guard(&fs->lock);
  if (!free_path(fs, path)) return KIVO_ERRLN;
  FileRecv *rx =
      kivo_rpc_file_recv_create(path, ask.file_size, ask.block_size, ask.start_pos, ask.md5);
  if (rx == nullptr) {
    KIVO_ERROR("file_recv_create failed!");
    return KIVO_ERRLN;
  }
  rx->token = ++fs->last_token;
  KIVO_DEBUG("new recv token [%llu] for file [%s]", static_cast<unsigned long long>(rx->token),
             path);
  if (kivo_hash_add_ex(fs->table, &rx->token, sizeof(rx->token), rx) == nullptr) {
    kivo_rpc_file_recv_destroy(rx);
    return KIVO_ERRLN;
  }
  *out = rx;
  return 0;
}

int32_t on_rpc_file_recv_begin(RpcFileState *fs, kivo_rpc_msg_t *msg, kivo_rpc_msg_t *response) {
  kivo_rpc_on_file_recv_begin_t on_begin;
  void *context;
  {
    CriticalSectionLock guard(&fs->lock);
    on_begin = fs->on_begin;
    context = fs->context;
  }
  if (on_begin == nullptr) {
    KIVO_DEBUG("on_file_recv_begin is NULL!");
    return KIVO_ERRLN;
  }
  BeginAsk ask;
  int32_t rc = read_begin_ask(msg, &ask);
  if (rc != 0) return rc;
  char *path = nullptr;
  int r = on_begin(ask.name, ask.file_size, &path, context);
  if (r != 0) {
    KIVO_DEBUG("msg = [%p], on_file_recv_begin return [%d]!", msg, r);
    return r;
  }
  if (path == nullptr || path[0] == '\0') {
    KIVO_DEBUG("msg = [%p], no file path name returned!", msg);
    return KIVO_ERRLN;
  }
  if (ask.start_pos >= ask.file_size) {
    KIVO_DEBUG("msg = [%p], start_pos [%u] should less than file_size [%u]!", msg, ask.start_pos,
               ask.file_size);
    return KIVO_ERRLN;
  }
  FileRecv *rx = nullptr;
  rc = add_transfer(fs, path, ask, &rx);
  if (rc != 0) return rc;
  sweep_idle(fs);
  // The token, and the block size and start position the sender is to use.
  uint64_t token = rx->token;
  if (kivo_rpc_msg_write_element_value(response, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, &token,
                                       0) != 0 ||
      kivo_rpc_msg_write_element_value(response, MSG_ELM_BLOCK_SIZE, MSG_ELM_TYPE_UINT32,
                                       &ask.block_size, 0) != 0 ||
      kivo_rpc_msg_write_element_value(response, MSG_ELM_START_POS, MSG_ELM_TYPE_UINT32,
                                       &rx->start_pos, 0) != 0) {
    CriticalSectionLock guard(&fs->lock);
    kivo_hash_remove_ex(fs->table, &token, sizeof(token));
    kivo_rpc_file_recv_destroy(rx);
    return KIVO_ERRLN;
  }
  return 0;
}

// The record of the token in `msg`, or null with the reply's code in `*rc`.
// The record is used by the endpoint's loop thread alone; the table is
// shared with the endpoint's destruction.
FileRecv *find_transfer(RpcFileState *fs, kivo_rpc_msg_t *msg, bool remove, int32_t *rc) {
  // With `remove` set, the record passes to the caller, who must destroy it; otherwise the table
  // keeps it.
  uint64_t token = 0;
  *rc = kivo_rpc_msg_read_element(msg, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, &token,
                                  sizeof(token), nullptr);
  if (*rc != 0) {
    KIVO_DEBUG("failed to read MSG_ELM_FILE_TOKEN");
    return nullptr;
  }
  KIVO_DEBUG("the recv token in msg: [%llu]", static_cast<unsigned long long>(token));
  CriticalSectionLock guard(&fs->lock);
  // The null set here is what tells a miss apart after kivo_hash_find_ex, whose result is not
  // looked at.
  void *found = nullptr;
  if (remove) {
    found = kivo_hash_remove_ex(fs->table, &token, sizeof(token));
  } else {
    kivo_hash_find_ex(fs->table, &token, sizeof(token), &found);
  }
  if (found == nullptr) {
    KIVO_ERROR("invalid token [%llu]", static_cast<unsigned long long>(token));
    *rc = KIVO_ERRLN;
  }
  return static_cast<FileRecv *>(found);
}

int32_t on_rpc_file_recv_block(RpcFileState *fs, kivo_rpc_msg_t *msg, kivo_rpc_msg_t *response) {
  int32_t rc;
  FileRecv *rx = find_transfer(fs, msg, false, &rc);
  if (rx == nullptr) return rc;
  if (rx->fd < 0) {
    KIVO_DEBUG("file pointer abnormal");
    return KIVO_ERRLN;
  }
  void *data = nullptr;
  uint32_t len = 0;
  rc = kivo_rpc_msg_get_element_ptr(msg, MSG_ELM_BLOCK_DATA, MSG_ELM_TYPE_STRING, &data, &len);
  if (rc != 0) {
    KIVO_DEBUG("no MSG_ELM_BLOCK_DATA");
    return rc;
  }
  if (data == nullptr) {
    KIVO_DEBUG("no value in MSG_ELM_BLOCK_DATA");
    return KIVO_ERRLN;
  }
  if (len == 0) {
    KIVO_DEBUG("invalid buffer size");
    return KIVO_ERRLN;
  }
  rx->last_tick = kivo_systick_get();
  // The file is what was announced: a block past its size is refused
  // before a byte of it is written.
  if (uint64_t{rx->write_size} + len > rx->file_size) {
    KIVO_WARN("block of [%u] bytes refused: it would pass the file size [%u] at [%u]", len,
              rx->file_size, rx->write_size);
    return KIVO_ERRLN;
  }
  const auto *p = static_cast<const uint8_t *>(data);
  for (uint32_t done = 0; done < len;) {
    ssize_t n = write(rx->fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      KIVO_DEBUG("failed to write file, error = [%d]", err);
      // The transfer cannot go on: its file is closed now (a full disk
      // gets its space back once the partial file is removed) and its
      // path is free for the next attempt.
      KIVO_WARN("file [%s]: write failed at [%u], error = [%d] (%s): transfer ended", rx->path,
                rx->write_size + done, err, strerror(err));
      drop_transfer(fs, rx);
      return KIVO_ERRLN;
    }
    done += static_cast<uint32_t>(n);
  }
  rx->blocks++;
  rx->write_size += len;
  rx->percent = percent_of(rx->write_size, rx->file_size);
  kivo_rpc_on_file_recv_progress_t on_progress;
  void *context;
  {
    CriticalSectionLock guard(&fs->lock);
    on_progress = fs->on_progress;
    context = fs->context;
  }
  if (on_progress != nullptr) on_progress(rx->percent, context);
  uint32_t written = rx->write_size;
  rx->last_tick = kivo_systick_get();
  return kivo_rpc_msg_write_element_value(response, MSG_ELM_WRITE_SIZE, MSG_ELM_TYPE_UINT32,
                                          &written, 0) == 0
             ? 0
             : KIVO_ERRLN;
}

// Decides by the digest whether the transfer succeeded. The record is destroyed in every case, so
// the token cannot be used again, but the file stays on disk even after a mismatch.
int32_t on_rpc_file_recv_end(RpcFileState *fs, kivo_rpc_msg_t *msg, kivo_rpc_msg_t *response) {
  int32_t rc;
  // The record leaves the table whatever the outcome.
  FileRecv *rx = find_transfer(fs, msg, true, &rc);
  if (rx == nullptr) return rc;
  do {
    if (rx->fd < 0) {
      KIVO_DEBUG("file pointer abnormal");
      rc = KIVO_ERRLN;
      break;
    }
    // A differing size is only logged; the digest below decides.
    if (rx->write_size != rx->file_size)
      KIVO_WARN("write_size [%u] != file_size [%u]", rx->write_size, rx->file_size);
    char actual[33];
    // Covers the file from its first byte, including a part kept from an earlier transfer, so a
    // resumed file whose old part differs fails as well.
    rc = kivo::internal::rpc_file_md5(rx->fd, actual);
    // Closed before on_end runs, so the application gets a file this record no longer holds open.
    // The -1 keeps the destroy below from closing the number a second time.
    close(rx->fd);
    rx->fd = -1;
    if (rc != 0) {
      KIVO_DEBUG("BOF(0 == rc) failed");
      break;
    }
    if (strcmp(actual, rx->md5) != 0) {
      KIVO_DEBUG("md5sum mismatch, actual: [%s], expected: [%s]", actual, rx->md5);
      rc = KIVO_ERRLN;
      break;
    }
    rx->percent = percent_of(rx->write_size, rx->file_size);
    kivo_rpc_on_file_recv_end_t on_end;
    void *context;
    {
      CriticalSectionLock guard(&fs->lock);
      on_end = fs->on_end;
      context = fs->context;
    }
    // Reached only when the digest matches; after a failed check the application gets no end call.
    if (on_end != nullptr) on_end(context);
    KIVO_DEBUG("file write finished!");
    uint32_t written = rx->write_size;
    rc = kivo_rpc_msg_write_element_value(response, MSG_ELM_WRITE_SIZE, MSG_ELM_TYPE_UINT32,
                                          &written, 0) == 0
             ? 0
             : KIVO_ERRLN;
  } while (0);
  kivo_rpc_file_recv_destroy(rx);
  return rc;
}

}  // namespace

namespace kivo::internal {

// When the table cannot be created the lock stays behind; rpc_file_state_destroy copes with that
// state.
bool rpc_file_state_init(RpcFileState *fs) {
  if (!fs->lock.create()) return false;
  CriticalSectionLock guard(&fs->lock);
  fs->table = kivo_hash_create(4);
  return fs->table != KIVO_INVALID_HANDLE;
}

// Does nothing if the lock was never created. Unfinished transfers are closed and freed without a
// callback, and their files stay on disk.
void rpc_file_state_destroy(RpcFileState *fs) {
  if (fs->lock.handle() == KIVO_INVALID_HANDLE) return;
  {
    // The inner scope releases the lock before it is destroyed below.
    CriticalSectionLock guard(&fs->lock);
    if (fs->table != KIVO_INVALID_HANDLE) {
      for (kivo_hash_item_t *it = kivo_hash_item_next(fs->table, nullptr); it != nullptr;
           it = kivo_hash_item_next(fs->table, it)) {
        kivo_rpc_file_recv_destroy(static_cast<FileRecv *>(kivo_hash_item_value(it)));
      }
      kivo_hash_destroy(fs->table);
      fs->table = KIVO_INVALID_HANDLE;
    }
  }
  fs->lock.destroy();
}

// Copies the callbacks and their context only, not transfers or tokens. The two locks are held one
// after the other, never together, so two opposite copies cannot deadlock and `to` may equal
// `from`.
void rpc_file_state_copy_callbacks(RpcFileState *to, RpcFileState *from) {
  kivo_rpc_on_file_recv_begin_t b;
  kivo_rpc_on_file_recv_progress_t p;
  kivo_rpc_on_file_recv_end_t e;
  void *c;
  {
    CriticalSectionLock guard(&from->lock);
    b = from->on_begin;
    p = from->on_progress;
    e = from->on_end;
    c = from->context;
  }
  CriticalSectionLock guard(&to->lock);
  to->on_begin = b;
  to->on_progress = p;
  to->on_end = e;
  to->context = c;
}

int32_t rpc_file_msg_handler(RpcFileState *fs, uint32_t msg_id, kivo_rpc_msg_t *msg,
                             kivo_rpc_msg_t *response) {
  // Every file request waits for its reply; one without room for the reply
  // elements is not a transfer of ours.
  if (response == nullptr) {
    KIVO_WARN("file transfer msg_id [%u] without a wanted reply dropped", msg_id);
    return KIVO_ERRLN;
  }
  // A begin first frees its own path if that transfer went idle (and says
  // so); blocks and ends find no record of an idle transfer.
  if (msg_id != KIVO_RPC_MSG_FILE_BEGIN) sweep_idle(fs);
  switch (msg_id) {
    case KIVO_RPC_MSG_FILE_BEGIN:
      return on_rpc_file_recv_begin(fs, msg, response);
    case KIVO_RPC_MSG_FILE_BLOCK:
      return on_rpc_file_recv_block(fs, msg, response);
    case KIVO_RPC_MSG_FILE_END:
      return on_rpc_file_recv_end(fs, msg, response);
    default:
      return KIVO_ERRLN;
  }
}

void rpc_file_sweep(RpcFileState *fs) { sweep_idle(fs); }

// The limit is shared by all endpoints and is read at each begin request that finds its path in
// use.
void rpc_file_testing_set_stale_ms(uint32_t ms) { g_stale_ms.store(ms); }

// Used by both the sender and the receiver. Returns 0 with 32 digits and a terminator in `text`;
// after any other result `text` must not be used. pread takes its own offset, so the descriptor's
// position does not move.
int rpc_file_md5(int fd, char text[33]) {
  kivo_md5_t *md5 = kivo_md5_create();
  RVON(md5, KIVO_ERRLN);
  static constexpr size_t kChunk = 64 * 1024;
  auto *buf = static_cast<uint8_t *>(kivo_mem_alloc(kChunk));
  int rc = buf != nullptr ? 0 : KIVO_ERRLN;
  // A file of 150000 bytes is read as 65536, 65536 and 18928 bytes, then a read of 0 ends the
  // loop. If the buffer could not be allocated, `rc` is already set and the loop is skipped,
  // leaving only the cleanup.
  for (off_t at = 0; rc == 0;) {
    ssize_t n = pread(fd, buf, kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    // An error and the end of the file both leave the loop; only the error sets `rc`, so no digest
    // is produced from a partial read.
    if (n < 0) rc = KIVO_ERRLN;
    if (n <= 0) break;
    kivo_md5_update(md5, buf, static_cast<uint32_t>(n));
    at += n;
  }
  if (rc == 0) rc = kivo_md5_final_str(md5, text, 33);
  kivo_mem_free(buf);
  kivo_md5_destroy(md5);
  return rc;
}

void rpc_file_set_recv_callbacks(RpcFileState *fs, kivo_rpc_on_file_recv_begin_t on_begin,
                                 kivo_rpc_on_file_recv_progress_t on_progress,
                                 kivo_rpc_on_file_recv_end_t on_end, void *context) {
  CriticalSectionLock guard(&fs->lock);
  fs->on_begin = on_begin;
  fs->on_progress = on_progress;
  fs->on_end = on_end;
  fs->context = context;
}

}  // namespace kivo::internal
