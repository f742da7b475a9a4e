// IPC request and response handlers, and the queue of requests waiting for
// a thread of the handler pool.
#include <errno.h>
#include <pthread.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <vector>

#include "kivo_data.h"
#include "kivo_event.h"
#include "kivo_deadline.h"
#include "kivo_ipc.h"
#include "kivo_ipc_endpoint_internal.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_sync_internal.h"
#include "kivo_thread_pool.h"

namespace kivo::internal::ipc {

void scratch_trim(std::vector<uint8_t> *v, size_t used) {
  if (v->capacity() > kScratchKeep && used <= kScratchKeep) std::vector<uint8_t>().swap(*v);
}

namespace {

// --- handlers ------------------------------------------------------------------

// A per-thread area for response arguments, grown only when needed and
// given back once the traffic is small again. Null when the area cannot
// grow: the caller then sends no output.
uint8_t *scratch(std::vector<uint8_t> *v, uint32_t len) {
  if (v->size() < len) {
    try {
      v->resize(len);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  return v->data();
}

thread_local std::vector<uint8_t> tls_response_args;
thread_local std::vector<uint8_t> tls_request_buf;

void send_response(Conn *c, IPC_COMM_DATA *cd, uint32_t func_id, int32_t ret,
                   kivo_handle_t args_out) {
  uint32_t n = 0;
  bool fits = true;
  if (args_out != KIVO_INVALID_HANDLE) {
    // Try the usual small area first; a large output gets the whole room.
    uint32_t room = kScratchKeep;
    int w = kivo_data_write_to_buf(args_out, scratch(&tls_response_args, room), room);
    if (w <= 0) {
      room = kMaxArgsLen;
      w = kivo_data_write_to_buf(args_out, scratch(&tls_response_args, room), room);
    }
    if (w > 0) {
      n = (uint32_t)w;
    } else {
      // The output does not fit in one frame: func_id and the mark only.
      ret = kRetOutputTooLarge;
      fits = false;
    }
  }
  uint8_t head[8];
  put_be32(head, func_id);
  put_be32(head + 4, (uint32_t)ret);
  static const uint8_t zero = 0;
  iovec parts[3] = {{head, 8}, {tls_response_args.data(), n}, {const_cast<uint8_t *>(&zero), 1}};
  send_frame(
      c, cd->seq_num, KIVO_IPC_CMD_RESPONSE, parts, fits ? 3 : 1, fits ? 9 + n : 8,
      kivo::internal::Deadline::after_ms(std::min(kResponseSendMs, g_call_timeout_ms.load())));
  scratch_trim(&tls_response_args, n);
}

void *ipc_request_handler(void *a1, void *a2) {
  auto *c = static_cast<Conn *>(a1);
  auto *cd = static_cast<IPC_COMM_DATA *>(a2);
  KIVO_DEBUG("[%p:%p:%s:%s] seq_num = [%d], on_call = [%p]", (void *)c, (void *)cd, c->callee_name,
             c->caller_name, cd->seq_num, (void *)c->cb.on_call);
  Conn *outer = tls_held;
  tls_held = c;
  Request rq;
  kivo_handle_t args_out = KIVO_INVALID_HANDLE;
  try {
    if (c->cb.on_call != nullptr && parse_request(cd, &rq, c->callee_name, c->caller_name)) {
      KIVO_DEBUG("[%p:%p:%s:%s] before invoke callback", (void *)c, (void *)cd, c->callee_name,
                 c->caller_name);
      int r = c->cb.on_call(c, rq.func_id, rq.args_in,
                            rq.args_out_from_caller ? &args_out : nullptr, c->cb.user_data);
      KIVO_DEBUG(
          "[%p:%p:%s:%s] func_id = [%d], args_in = [%p], args_out_from_caller = [%d], "
          "callback return [%d], args_out = [%p]",
          (void *)c, (void *)cd, c->callee_name, c->caller_name, (int)rq.func_id, rq.args_in,
          (int)rq.args_out_from_caller, r, args_out);
      if (cd->need_response == 1) send_response(c, cd, rq.func_id, r, args_out);
    }
  } catch (...) {
    KIVO_ERROR("[%s:%s] request handler failed: out of memory", c->callee_name, c->caller_name);
  }
  if (args_out != rq.args_in) kivo_data_free(args_out);
  kivo_data_free(rq.args_in);
  kivo_mem_free(cd);
  tls_held = outer;
  release(c);
  return nullptr;
}

void *ipc_response_handler(void *a1, void *a2) {
  auto *c = static_cast<Conn *>(a1);
  auto *cd = static_cast<IPC_COMM_DATA *>(a2);
  KIVO_DEBUG("[%p:%p:%s:%s] seq_num = [%d]", (void *)c, (void *)cd, c->callee_name, c->caller_name,
             cd->seq_num);
  Response rs;
  bool matched = false;
  if (!parse_response(cd, &rs, false)) {
    KIVO_TRACE("[%p:%p:%s:%s] len = [%d] < func_id size", (void *)c, (void *)cd, c->callee_name,
               c->caller_name, (int)cd->data_len);
  } else {
    {
      PosixMutexLock lock(&c->mu);
      Pending *p = c->first;
      while (p != nullptr && p->seq_num != cd->seq_num) p = p->next;
      if (p == nullptr) {
        KIVO_DEBUG("[%p:%p:%s:%s] find request error, seq_num = [%d]", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, cd->seq_num);
        c->seq.reply_without_call(cd->seq_num);
      } else if (p->func_id != rs.func_id) {
        KIVO_TRACE("[%p:%p:%s:%s] func_id mismatch, req = [%d], rsp = [%d] ", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, (int)p->func_id, (int)rs.func_id);
      } else {
        matched = true;
      }
    }
    // Decode outside the lock, then complete the call if it still waits: a
    // caller that gave up has taken its record off the list.
    if (matched) {
      parse_response(cd, &rs, true);
      if (rs.has_ret && cd->data_len > 9 && rs.args_out == KIVO_INVALID_HANDLE)
        KIVO_TRACE("[%p:%p:%s:%s] fail to extract args_out, data_len = [%d]", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, (int)cd->data_len);
      if (!rs.has_ret)
        KIVO_TRACE("[%p:%p:%s:%s] buffer without return value", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name);
      PosixMutexLock lock(&c->mu);
      Pending *p = c->first;
      while (p != nullptr && (p->seq_num != cd->seq_num || p->func_id != rs.func_id)) p = p->next;
      if (p != nullptr) {
        list_remove(c, p);
        unserve(c, p);
        if (rs.has_ret) p->ret = rs.ret;
        p->args_out = rs.args_out;
        rs.args_out = KIVO_INVALID_HANDLE;
        p->done = true;
        kivo_event_set(p->event);
      } else {
        c->seq.reply_without_call(cd->seq_num);
      }
    }
  }
  kivo_data_free(rs.args_out);
  kivo_mem_free(cd);
  release(c);
  return nullptr;
}

// --- the handler queue -----------------------------------------------------------
//
// Received requests of every connection wait in one FIFO for the pool's
// threads, which take them in arrival order and stay a while for the next,
// so a busy pool delays a request instead of losing it, and no connection
// thread ever waits for a free worker.

struct HandlerQueue {
  PosixMutex mu;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  std::deque<Job> jobs KIVO_GUARDED_BY(mu);
  size_t bytes KIVO_GUARDED_BY(mu) = 0;
  uint32_t idle KIVO_GUARDED_BY(mu) = 0;     // threads waiting for a request
  uint32_t running KIVO_GUARDED_BY(mu) = 0;  // threads taken from the pool
  bool quit KIVO_GUARDED_BY(mu) = false;
};
HandlerQueue g_queue;

std::atomic<bool (*)()> g_start_hook{nullptr};

// A request that cannot run: a call gets its answer at once, a post is
// dropped with a warning.
void reject(Conn *c, IPC_COMM_DATA *cd) {
  uint32_t func_id = cd->data_len >= 4 ? get_be32(data_of(cd)) : 0;
  if (cd->need_response == 1) {
    KIVO_WARN("[%s:%s] fail to start request handler, func_id = [%u]: answered with [%d]",
              c->callee_name, c->caller_name, func_id, (int)KIVO_IPC_RET_NOT_RUN);
    try {
      send_response(c, cd, func_id, KIVO_IPC_RET_NOT_RUN, KIVO_INVALID_HANDLE);
    } catch (...) {
    }
  } else {
    KIVO_WARN("[%s:%s] fail to start request handler for post message, func_id = [%u]: dropped",
              c->callee_name, c->caller_name, func_id);
  }
  kivo_mem_free(cd);
  release(c);
}

void *handler_thread_proc(void *, void *) KIVO_NO_TSA {
  HandlerQueue &q = g_queue;
  q.mu.lock();
  for (;;) {
    if (!q.jobs.empty()) {
      Job j = q.jobs.front();
      q.jobs.pop_front();
      q.bytes -= j.cd->data_len;
      q.mu.unlock();
      ipc_request_handler(j.c, j.cd);
      q.mu.lock();
      continue;
    }
    if (q.quit) break;
    ++q.idle;
    timespec ts = kivo::internal::Deadline::after_ms(kHandlerLingerMs).monotonic_timespec();
    int r = pthread_cond_clockwait(&q.cv, q.mu.native(), CLOCK_MONOTONIC, &ts);
    --q.idle;
    if (r == ETIMEDOUT && q.jobs.empty()) break;
  }
  --q.running;
  q.mu.unlock();
  return nullptr;
}

bool start_handler_thread() {
  bool (*hook)() = g_start_hook.load();
  if (hook != nullptr && !hook()) return false;
  kivo_handle_t pool = g_pool.load();
  return pool != nullptr &&
         kivo_thread_pool_start_thread_ex(pool, 0, handler_thread_proc, nullptr, nullptr);
}

// Queues a request (with its hold on `c`) for a handler thread.
void submit(Conn *c, IPC_COMM_DATA *cd) {
  HandlerQueue &q = g_queue;
  bool start = false;
  bool full = false;
  bool wake = false;
  {
    PosixMutexLock lock(&q.mu);
    if (q.quit || q.jobs.size() >= kQueueMaxJobs || q.bytes + cd->data_len > kQueueMaxBytes) {
      full = true;
    } else {
      q.jobs.push_back({c, cd});
      q.bytes += cd->data_len;
      if (q.idle >= q.jobs.size()) {
        wake = true;
      } else if (q.running < kPoolSize) {
        ++q.running;
        start = true;
      }
    }
  }
  // Signalled after the unlock, so the woken thread does not block on it.
  if (wake) pthread_cond_signal(&q.cv);
  if (full) return reject(c, cd);
  if (!start || start_handler_thread()) return;
  // No thread could be had: the requests wait for one that is running, and
  // run at once where none is.
  std::deque<Job> stranded;
  {
    PosixMutexLock lock(&q.mu);
    --q.running;
    if (q.running == 0) {
      stranded.swap(q.jobs);
      q.bytes = 0;
    }
  }
  for (const Job &j : stranded) reject(j.c, j.cd);
}

}  // namespace

// Hands the requests held back until on_connected returned.
void open_dispatch(Conn *c) {
  std::vector<Job> held;
  {
    PosixMutexLock lock(&c->mu);
    c->dispatch_open = true;
    held.swap(c->held);
  }
  for (const Job &j : held) submit(j.c, j.cd);
}

bool dispatch(void *ctx, IPC_COMM_DATA *cd) {
  auto *c = static_cast<Conn *>(ctx);
  switch (cd->cmd) {
    case KIVO_IPC_CMD_REQUEST:
    case KIVO_IPC_CMD_POST:
      cd->need_response = cd->cmd == KIVO_IPC_CMD_REQUEST ? 1 : 0;
      hold(c);
      {
        PosixMutexLock lock(&c->mu);
        if (!c->dispatch_open) {
          c->held.push_back({c, cd});
          return true;
        }
      }
      submit(c, cd);
      return true;
    case KIVO_IPC_CMD_RESPONSE:
      // Completing a call is short and never blocks: done here, it saves
      // the hand-over to a pool thread and that thread's wake-up.
      hold(c);
      ipc_response_handler(c, cd);
      return true;
    case KIVO_IPC_CMD_HEARTBEAT:
      KIVO_DEBUG("[%s:%s]", c->callee_name, c->caller_name);
      return false;
    default:
      KIVO_ERROR("[%p:%s:%s] unknown command [%d]", (void *)c, c->callee_name, c->caller_name,
                 cd->cmd);
      return false;
  }
}

void handler_queue_open() {
  PosixMutexLock lock(&g_queue.mu);
  g_queue.quit = false;
}

void handler_queue_quit() {
  PosixMutexLock lock(&g_queue.mu);
  g_queue.quit = true;
  pthread_cond_broadcast(&g_queue.cv);
}

void set_handler_start_hook(bool (*hook)()) { g_start_hook.store(hook); }

uint32_t handler_threads_running() {
  PosixMutexLock lock(&g_queue.mu);
  return g_queue.running;
}

}  // namespace kivo::internal::ipc
