// Sending one file over RPC on a thread of its own: a begin request, the
// blocks, an end request on which the receiver checks the MD5 digest.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_str.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

struct kivo_rpc_file_send {
  kivo_handle_t rpc;
  kivo::internal::RpcFileState *files;  // the endpoint's sequence counter
  char *dst_file_name;
  uint32_t start_pos;
  uint32_t timeout_ms;
  kivo_rpc_file_send_progress_t progress;
  void *user;
  int fd;
  char md5[33];
  uint32_t file_size;
  uint32_t write_size;
  uint32_t msg_count;  // requests sent by this transfer
  // Written by the starter while the thread may already run.
  std::atomic<kivo_handle_t> thread;
  std::atomic<int32_t> sender_id;  // the sending thread's id once it runs
  bool ran;                        // the sending thread only
  // Set when the transfer is ended from its own progress callback: the
  // thread frees the record once the callback has returned.
  std::atomic<bool> release_on_exit;
};

namespace {

uint32_t percent_of(uint32_t part, uint32_t whole) {
  return whole == 0 ? 100 : static_cast<uint32_t>(uint64_t{part} * 100 / whole);
}

void file_send_free(kivo_rpc_file_send_t *fs) {
  if (fs->fd >= 0) close(fs->fd);
  kivo_mem_free(fs->dst_file_name);
  fs->~kivo_rpc_file_send();
  kivo_mem_free(fs);
}

// One request of the transfer, waiting for its reply: null with the reply
// in `*rsp`, or the text of the failed step. A null request is one whose
// elements could not be written. The request is released.
const char *file_request(kivo_rpc_file_send_t *fs, uint32_t msg_id, kivo_rpc_msg_t *req,
                         kivo_rpc_msg_t **rsp, const char *send_failed, const char *no_reply) {
  int32_t rc = KIVO_ERRLN;
  if (req != nullptr) {
    uint32_t seq = fs->files->next_seq.fetch_add(1, std::memory_order_relaxed);
    fs->msg_count++;
    rc = kivo_rpc_msg_send(fs->rpc, seq, msg_id, req, rsp, fs->timeout_ms);
    kivo_rpc_msg_release(req);
  }
  if (rc != 0) {
    KIVO_DEBUG("%s, rc = [%d]", send_failed, rc);
    return send_failed;
  }
  if (*rsp == nullptr) {
    KIVO_DEBUG("%s", no_reply);
    return no_reply;
  }
  return nullptr;
}

// A request holding the transfer's token and, for a block, its bytes; null
// when memory is exhausted.
kivo_rpc_msg_t *token_request(uint64_t token, const uint8_t *data, uint32_t len) {
  kivo_rpc_msg_t *req = kivo_rpc_msg_create();
  if (req != nullptr &&
      (kivo_rpc_msg_write_element_value(req, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, &token, 0) !=
           0 ||
       (data != nullptr && kivo_rpc_msg_write_element_value(
                               req, MSG_ELM_BLOCK_DATA, MSG_ELM_TYPE_STRING, data, len) != 0))) {
    kivo_rpc_msg_release(req);
    req = nullptr;
  }
  return req;
}

// Blocks written but not yet answered, oldest first.
constexpr uint32_t kBlocksInFlight = 4;

struct Flight {
  void *calls[kBlocksInFlight] = {};
  uint32_t sizes[kBlocksInFlight] = {};
  uint32_t head = 0, count = 0;
  void push(void *call, uint32_t n) {
    uint32_t at = (head + count) % kBlocksInFlight;
    calls[at] = call;
    sizes[at] = n;
    count++;
  }
  void *pop(uint32_t *n) {
    void *call = calls[head];
    *n = sizes[head];
    head = (head + 1) % kBlocksInFlight;
    count--;
    return call;
  }
};

// Rewrites `req` as the block request of `n` bytes of `data`, reusing its
// buffer; false when memory is exhausted.
bool block_request(kivo_rpc_msg_t *req, uint64_t token, const uint8_t *data, uint32_t n) {
  req->data_len = 0;  // nothing is open in it: two plain elements
  return kivo_rpc_msg_write_element_value(req, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, &token,
                                          0) == 0 &&
         kivo_rpc_msg_write_element_value(req, MSG_ELM_BLOCK_DATA, MSG_ELM_TYPE_STRING, data, n) ==
             0;
}

bool read_full(int fd, uint8_t *buf, uint32_t n, uint32_t at) {
  for (uint32_t done = 0; done < n;) {
    ssize_t r = pread(fd, buf + done, n - done, off_t{at} + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<uint32_t>(r);
  }
  return true;
}

// One run of a transfer, carried through its steps.
struct SendRun {
  explicit SendRun(kivo_rpc_file_send_t *f) : fs(f) {}
  kivo_rpc_file_send_t *fs;
  const char *error = nullptr;  // the text of the failed step
  bool stopped = false;         // asked to stop half-way: no progress call then
  uint32_t block_size = 512;    // proposed; the receiver's answer replaces it
  uint64_t token = 0;
  uint32_t sent = 0;       // bytes the receiver has answered for
  uint32_t posted_to = 0;  // blocks up to here are on the wire
  uint8_t *buf = nullptr;
  kivo_rpc_msg_t *rsp = nullptr;
  kivo_rpc_msg_t *block_req = nullptr;
  Flight flight;
  bool ended() const { return stopped || error != nullptr; }
};

// The begin reply: the token, and the block size and start position the
// receiver wants. False with `error` set when it cannot be used.
bool read_begin_reply(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  int32_t rc = kivo_rpc_msg_read_element(run->rsp, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64,
                                         &run->token, sizeof(run->token), nullptr);
  if (rc != 0) {
    run->error = "file token absent";
    KIVO_DEBUG("%s, rc = [%d]", run->error, rc);
    return false;
  }
  uint32_t v = 0;
  if (kivo_rpc_msg_read_element(run->rsp, MSG_ELM_BLOCK_SIZE, MSG_ELM_TYPE_UINT32, &v, sizeof(v),
                                nullptr) == 0 &&
      v != 0) {
    // The receiver's choice, within what one frame and our buffer hold.
    run->block_size = v < KIVO_RPC_FILE_MAX_BLOCK_SIZE ? v : KIVO_RPC_FILE_MAX_BLOCK_SIZE;
    KIVO_DEBUG("returned block_size = [%u]", run->block_size);
  }
  if (kivo_rpc_msg_read_element(run->rsp, MSG_ELM_START_POS, MSG_ELM_TYPE_UINT32, &v, sizeof(v),
                                nullptr) == 0) {
    fs->start_pos = v;
  }
  kivo_rpc_msg_release(run->rsp);
  run->rsp = nullptr;
  KIVO_DEBUG("file begin rsp, file_token = [%llu], block_size = [%d], start_pos = [%d]",
             static_cast<unsigned long long>(run->token), run->block_size, fs->start_pos);
  if (fs->start_pos > fs->file_size) {
    run->error = "invalid start position returned";
    return false;
  }
  return true;
}

// The begin request, naming the file, its digest and size; false with
// `error` set on failure.
bool send_begin(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  kivo_rpc_msg_t *req = kivo_rpc_msg_create();
  if (req == nullptr) {
    run->error = "failed to send KIVO_RPC_MSG_FILE_BEGIN";
    return false;
  }
  kivo_rpc_msg_write_element_value(req, MSG_ELM_FILE_NAME, MSG_ELM_TYPE_STRING, fs->dst_file_name,
                                   0);
  kivo_rpc_msg_write_element_value(req, MSG_ELM_MD5_SUM, MSG_ELM_TYPE_STRING, fs->md5, 0);
  kivo_rpc_msg_write_element_value(req, MSG_ELM_FILE_SIZE, MSG_ELM_TYPE_UINT32, &fs->file_size, 0);
  kivo_rpc_msg_write_element_value(req, MSG_ELM_BLOCK_SIZE, MSG_ELM_TYPE_UINT32, &run->block_size,
                                   0);
  // Without the start position the receiver would start the file anew.
  if (fs->start_pos > 0)
    kivo_rpc_msg_write_element_value(req, MSG_ELM_START_POS, MSG_ELM_TYPE_UINT32, &fs->start_pos,
                                     0);
  KIVO_DEBUG("file begin, file_name = [%s], file_size = [%u], block_size = [%u], start_pos = [%u]",
             fs->dst_file_name, fs->file_size, run->block_size, fs->start_pos);
  run->error = file_request(fs, KIVO_RPC_MSG_FILE_BEGIN, req, &run->rsp,
                            "failed to send KIVO_RPC_MSG_FILE_BEGIN",
                            "no response for KIVO_RPC_MSG_FILE_BEGIN");
  if (run->error != nullptr) return false;
  return read_begin_reply(run);
}

// Keeps the window full: the receiver takes the blocks in the order they
// are written, so the next ones travel while one is answered. Sets
// `stopped` or `error` when it cannot go on.
void post_blocks(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  while (run->flight.count < kBlocksInFlight && run->posted_to < fs->file_size) {
    if (kivo_thread_wait_for_stop(0)) {
      run->stopped = true;
      return;
    }
    uint32_t left = fs->file_size - run->posted_to;
    uint32_t n = left < run->block_size ? left : run->block_size;
    if (!read_full(fs->fd, run->buf, n, run->posted_to)) {
      run->error = "read file error";
      KIVO_DEBUG("%s, pos = [%d]", run->error, run->posted_to);
      return;
    }
    KIVO_DEBUG("send file block message, sent_size = [%u], buf_size = [%u]", run->posted_to, n);
    // One request message for every block: its frame is written out
    // before the post returns, so its buffer is free again at once.
    if (!block_request(run->block_req, run->token, run->buf, n)) {
      run->error = "failed to send file block message";
      return;
    }
    void *call = nullptr;
    uint32_t seq = fs->files->next_seq.fetch_add(1, std::memory_order_relaxed);
    fs->msg_count++;
    int32_t rc = kivo::internal::rpc_request_post(fs->rpc, seq, KIVO_RPC_MSG_FILE_BLOCK,
                                                  run->block_req, &call);
    if (rc != 0) {
      run->error = "failed to send file block message";
      KIVO_DEBUG("%s, rc = [%d]", run->error, rc);
      return;
    }
    run->flight.push(call, n);
    run->posted_to += n;
  }
}

// The oldest block's reply: each one is checked, and counted in the
// progress. False when the transfer is not to go on.
bool take_block_reply(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  uint32_t n = 0;
  void *call = run->flight.pop(&n);
  int32_t rc = kivo::internal::rpc_request_wait(fs->rpc, call, &run->rsp, fs->timeout_ms);
  if (rc != 0) {
    run->error = "failed to send file block message";
    KIVO_DEBUG("%s, rc = [%d]", run->error, rc);
    return false;
  }
  if (run->rsp == nullptr) {
    run->error = "no response message for KIVO_RPC_MSG_FILE_BLOCK";
    KIVO_DEBUG("%s", run->error);
    return false;
  }
  rc = kivo_rpc_msg_read_element(run->rsp, MSG_ELM_WRITE_SIZE, MSG_ELM_TYPE_UINT32, &fs->write_size,
                                 sizeof(fs->write_size), nullptr);
  kivo_rpc_msg_release(run->rsp);
  run->rsp = nullptr;
  if (rc != 0) {
    run->error = "no write size returned";
    KIVO_DEBUG("%s, rc = [%d]", run->error, rc);
    return false;
  }
  KIVO_DEBUG("returned write_size = [%u]", fs->write_size);
  run->sent += n;
  if (fs->progress != nullptr) {
    // The share of the file the receiver has taken, resumed part
    // included: receivers count their write size either from the
    // file's start or from this transfer's, so the reply's count
    // would not tell.
    fs->progress(fs, percent_of(run->sent, fs->file_size), nullptr, fs->user);
    if (fs->release_on_exit.load()) {
      run->stopped = true;
      return false;
    }
  }
  return true;
}

// Blocks still in flight are answered (or failed by a lost connection)
// before the transfer ends: their pending records must go.
void drain_flight(SendRun *run) {
  while (run->flight.count > 0) {
    uint32_t n = 0;
    void *call = run->flight.pop(&n);
    kivo::internal::rpc_request_wait(run->fs->rpc, call, &run->rsp, run->fs->timeout_ms);
    kivo_rpc_msg_release(run->rsp);
    run->rsp = nullptr;
  }
}

// The blocks from the start position on; false when the transfer ended
// half-way.
bool send_blocks(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  run->buf = static_cast<uint8_t *>(kivo_mem_alloc(run->block_size));
  run->block_req = kivo_rpc_msg_create();
  if (run->buf == nullptr || run->block_req == nullptr) {
    run->error = "read file error";
    return false;
  }
  run->sent = fs->start_pos;
  run->posted_to = run->sent;
  while (run->sent < fs->file_size) {
    post_blocks(run);
    if (run->ended() || run->flight.count == 0) break;
    if (!take_block_reply(run)) break;
  }
  drain_flight(run);
  return !run->ended();
}

// The end request, on which the receiver checks the digest.
void send_end(SendRun *run) {
  kivo_rpc_file_send_t *fs = run->fs;
  KIVO_DEBUG("data blocks sent end");
  KIVO_DEBUG("send file end message");
  run->error = file_request(fs, KIVO_RPC_MSG_FILE_END, token_request(run->token, nullptr, 0),
                            &run->rsp, "failed to send KIVO_RPC_MSG_FILE_END",
                            "no response message for KIVO_RPC_MSG_FILE_END");
  if (run->error != nullptr) return;
  kivo_rpc_msg_read_element(run->rsp, MSG_ELM_WRITE_SIZE, MSG_ELM_TYPE_UINT32, &fs->write_size,
                            sizeof(fs->write_size), nullptr);
}

// kivo_rpc_file_send_proc: one run of the transfer. Returns false when the
// thread was asked to stop half-way (no progress call then).
bool file_send_run(kivo_rpc_file_send_t *fs) {
  SendRun run(fs);
  if (send_begin(&run) && send_blocks(&run)) send_end(&run);
  if (run.error != nullptr && !run.stopped)
    KIVO_DEBUG("failed to send file, sent_size = [%u]", run.sent);
  kivo_rpc_msg_release(run.rsp);
  kivo_rpc_msg_release(run.block_req);
  kivo_mem_free(run.buf);
  if (fs->fd >= 0) {
    close(fs->fd);
    fs->fd = -1;
  }
  if (run.stopped) return false;
  if (fs->progress != nullptr) {
    // The final call: 100 with no error once the whole file arrived and
    // its digest matched, else the share taken before the failure.
    fs->progress(fs, run.error == nullptr ? 100 : percent_of(run.sent, fs->file_size), run.error,
                 fs->user);
  }
  return true;
}

void *kivo_rpc_file_send_proc(void *arg1, void *) {
  auto *fs = static_cast<kivo_rpc_file_send_t *>(arg1);
  if (!fs->ran) {
    fs->ran = true;
    fs->sender_id.store(kivo_thread_get_self_id());
    file_send_run(fs);
    if (fs->release_on_exit.load()) {
      file_send_free(fs);
      return nullptr;
    }
  }
  // Done: wait for kivo_rpc_file_send_end.
  kivo_thread_wait_for_stop(KIVO_WAIT_FOREVER);
  return nullptr;
}

}  // namespace

namespace kivo::internal {

kivo_rpc_file_send_t *rpc_file_send_start(kivo_handle_t rpc, RpcFileState *files,
                                          const char *src_file_path_name, const char *dst_file_name,
                                          uint32_t start_pos, uint32_t timeout_ms,
                                          kivo_rpc_file_send_progress_t progress, void *user) {
  KIVO_DEBUG("file_path_name = [%s]", src_file_path_name);
  void *block = kivo_mem_alloc(sizeof(kivo_rpc_file_send_t));
  RVON(block, NULL);
  auto *fs = new (block) kivo_rpc_file_send_t();
  fs->fd = -1;
  do {
    fs->rpc = rpc;
    fs->files = files;
    fs->start_pos = start_pos;
    fs->timeout_ms = timeout_ms;
    fs->progress = progress;
    fs->user = user;
    fs->dst_file_name = kivo_str_dup(dst_file_name);
    BON(fs->dst_file_name);
    fs->fd = open(src_file_path_name, O_RDONLY | O_CLOEXEC);
    if (fs->fd < 0) {
      KIVO_ERROR("failed to open file [%s]", src_file_path_name);
      break;
    }
    struct stat st;
    if (fstat(fs->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      KIVO_ERROR("failed to open file [%s]: not a regular file", src_file_path_name);
      break;
    }
    // Sizes and positions on the wire are 32-bit.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      KIVO_ERROR("file [%s] of %llu bytes is too large to send (4 GiB or more)", src_file_path_name,
                 static_cast<unsigned long long>(st.st_size));
      break;
    }
    fs->file_size = static_cast<uint32_t>(st.st_size);
    if (fs->file_size <= start_pos) {
      KIVO_ERROR("file_size [%d] <= start_pos [%d]!", fs->file_size, start_pos);
      break;
    }
    // The digest of the very bytes that are sent, read through the same
    // descriptor.
    if (rpc_file_md5(fs->fd, fs->md5) != 0) {
      KIVO_ERROR("failed to read file [%s]", src_file_path_name);
      break;
    }
    kivo_handle_t t =
        kivo_thread_start(kivo_rpc_file_send_proc, fs, nullptr, 0, "kivo_rpc_file_send_proc");
    if (t == KIVO_INVALID_HANDLE) {
      KIVO_ERROR("failed to create thread!");
      break;
    }
    fs->thread.store(t);
    return fs;
  } while (0);
  file_send_free(fs);
  return nullptr;
}

}  // namespace kivo::internal

extern "C" {

void kivo_rpc_file_send_end(kivo_rpc_file_send_t *file_h) {
  RON(file_h);
  if (file_h->sender_id.load() == kivo_thread_get_self_id()) {
    // From the progress callback: the thread ends after this pass and
    // frees the record itself.
    file_h->release_on_exit.store(true);
    kivo_handle_t t;
    while ((t = file_h->thread.load()) == KIVO_INVALID_HANDLE) kivo_systick_sleep(1);
    kivo_thread_stop(t);
    return;
  }
  kivo_thread_stop(file_h->thread.load());
  file_send_free(file_h);
}

const char *kivo_rpc_file_send_dst_file_name_get(kivo_rpc_file_send_t *file_h) {
  RVON(file_h, NULL);
  return file_h->dst_file_name;
}

}  // extern "C"
