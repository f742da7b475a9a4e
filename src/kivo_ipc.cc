// IPC endpoints: servers that publish a local name, connections that call
// numbered functions of their peer, and the handler pool they share.
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <vector>

#include "kivo_data.h"
#include "kivo_event.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_ipc.h"
#include "kivo_ipc_endpoint_internal.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"

namespace kivo::internal::ipc {
namespace {

thread_local std::vector<uint8_t> tls_request_buf;

bool check_open_args(const char *callee_name, const char *caller_name,
                     const kivo_ipc_conn_callbacks_t *cb_func) {
  // Logged before the checks, which is why null names are replaced here.
  KIVO_TRACE("callee = [%s], caller = [%s]", callee_name ? callee_name : "(null)",
             caller_name ? caller_name : "(null)");
  RVON(cb_func, false);
  RVON(cb_func->on_call, false);
  RVON(cb_func->on_connected, false);
  RVON(cb_func->on_disconnected, false);
  RVON(callee_name, false);
  RVOF(kivo_str_len(callee_name) > 0, false);
  RVON(caller_name, false);
  RVOF(kivo_str_len(caller_name) > 0, false);
  return true;
}

// One call across its steps; lives on the caller's stack.
struct Call {
  Call(Conn *conn, IPC_COMM_DATA *record, int *ret_out, kivo_handle_t *args,
       const kivo::internal::Deadline &dl)
      : c(conn), cd(record), data(data_of(record)), ret(ret_out), args_out(args), deadline(dl) {}
  Conn *const c;
  IPC_COMM_DATA *const cd;
  uint8_t *const data;
  int *const ret;  // null for a post
  kivo_handle_t *const args_out;
  const kivo::internal::Deadline deadline;
  Pending rec;
  bool timed_out = false;  // the number rests: a late reply may still come
};

// Numbers the request and, for a call, lists it among the waiting ones.
int enter_call(Call *k) {
  Conn *c = k->c;
  PosixMutexLock lock(&c->mu);
  k->rec.seq_num = c->seq.next(kivo_systick_get());
  if (k->rec.seq_num == 0) {
    KIVO_TRACE("[%s:%s:%u] get seqnum failed!", c->callee_name, c->caller_name, k->rec.func_id);
    return kRequestNoSeqNum;
  }
  k->cd->seq_num = k->rec.seq_num;
  if (k->ret == nullptr) return kResultOk;
  if (c->list_gone) {
    KIVO_TRACE("[%s:%s:%u] request list has been released!", c->callee_name, c->caller_name,
               k->rec.func_id);
    return kRequestListGone;
  }
  if (c->pending_count >= g_request_list_max.load(std::memory_order_relaxed)) {
    KIVO_TRACE("[%s:%s:%u] request list full!", c->callee_name, c->caller_name, k->rec.func_id);
    return kRequestListFull;
  }
  list_append(c, &k->rec);
  return kResultOk;
}

int send_request(Call *k) {
  Conn *c = k->c;
  iovec part = {k->data, k->cd->data_len};
  SendResult sent =
      send_frame(c, k->cd->seq_num, k->cd->cmd, &part, 1, k->cd->data_len, k->deadline);
  if (sent == kSendTimedOut) {
    // The peer did not take the frame within the call's time-out; the
    // connection is broken now.
    KIVO_TRACE("[%s:%s:%u] send request timeout!", c->callee_name, c->caller_name, k->rec.func_id);
    k->timed_out = true;
    return kRequestTimedOut;
  }
  if (sent != kSent) {
    KIVO_TRACE("[%s:%s:%u] fail to send request!", c->callee_name, c->caller_name, k->rec.func_id);
    return kRequestNotSent;
  }
  return kResultOk;
}

// Waits for the response, reading it where nobody else reads; true when
// the call's event came (a response, or the loss of the connection).
bool await_response(Call *k) {
  Conn *c = k->c;
  Pending *rec = &k->rec;
  KIVO_DEBUG("[%s:%s:%u] wait for response, tick = [%u]", c->callee_name, c->caller_name,
             rec->func_id, kivo_systick_get());
  if (!read_own_response(c, rec, k->deadline)) {
    // Another reader has the connection: the connection thread reads for
    // this call once that one leaves.
    {
      PosixMutexLock lock(&c->mu);
      if (!rec->done && !rec->aborted && !rec->on_thread) {
        rec->on_thread = true;
        c->unserved.fetch_add(1);
      }
    }
    serve(c);
  }
  for (;;) {
    // Steps of a second, so a disconnect is noticed; the last ends on time.
    if (kivo_event_wait(rec->event, k->deadline.sleep_ms(1000))) return true;
    if (c->disconnected_notified.load()) return false;
    if (k->deadline.expired()) return false;
  }
}

// Hands the response to the caller, or says why there is none.
int take_response(Call *k, bool seen) {
  Conn *c = k->c;
  Pending *rec = &k->rec;
  PosixMutexLock lock(&c->mu);
  if (!seen || !rec->done) {
    k->timed_out = !seen;
    KIVO_TRACE("[%s:%s:%u] send request timeout!", c->callee_name, c->caller_name, rec->func_id);
    // Only a call ended by a destroy or the loss of the connection reports
    // the initial kRetLost; a time-out leaves *ret as it was.
    if (rec->aborted) *k->ret = rec->ret;
    return kRequestTimedOut;
  }
  KIVO_DEBUG("[%s:%s:%u] return value = [%d], tick = [%u]", c->callee_name, c->caller_name,
             rec->func_id, rec->ret, kivo_systick_get());
  *k->ret = rec->ret;
  if (k->args_out != nullptr) {
    *k->args_out = rec->args_out;
    rec->args_out = KIVO_INVALID_HANDLE;
  }
  return kResultOk;
}

int run_call(Call *k) {
  if (k->ret != nullptr) {
    k->rec.event = kivo_event_create(false, false);
    if (k->rec.event == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%s:%s] create event failed", k->c->callee_name, k->c->caller_name);
      return kRequestNoEvent;
    }
  }
  if (k->cd->data_len >= 8) put_be32(k->data + 4, k->args_out != nullptr ? 1 : 0);
  int rc = enter_call(k);
  if (rc == kResultOk) rc = send_request(k);
  if (rc != kResultOk || k->ret == nullptr) return rc;
  bool seen = await_response(k);
  return take_response(k, seen);
}

// Takes the call off the connection, whatever became of it.
void end_call(Call *k) {
  Conn *c = k->c;
  Pending *rec = &k->rec;
  {
    PosixMutexLock lock(&c->mu);
    list_remove(c, rec);
    unserve(c, rec);
    if (rec->seq_num != 0) {
      // A reply may still come for a call that gave up: its number rests.
      if (k->timed_out)
        c->seq.rest(rec->seq_num, kivo_systick_get());
      else
        c->seq.release(rec->seq_num);
    }
  }
  kivo_data_free(rec->args_out);
  if (rec->event) kivo_event_destroy(rec->event);
  caller_leave(c);
}

}  // namespace

void set_call_timeout_ms(uint32_t ms) { g_call_timeout_ms.store(ms ? ms : kCallTimeoutMs); }

void set_request_list_max(uint32_t n) { g_request_list_max.store(n ? n : kRequestListMax); }

}  // namespace kivo::internal::ipc

using kivo::internal::PosixMutexLock;
using kivo::internal::TimedMutexLock;
using namespace kivo::internal::ipc;

extern "C" {

bool kivo_ipc_init(void) try {
  KIVO_TRACE("create thread pool, size = [%d]", (int)kPoolSize);
  handler_queue_open();
  if (g_pool.load() == nullptr) g_pool.store(kivo_thread_pool_create(kPoolSize));
  kivo_handle_t thread_pool = g_pool.load();
  RVOF(thread_pool != ((void *)0), false);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_ipc_uninit(void) try {
  KIVO_TRACE("");
  // Handler threads waiting for work go back to the pool now.
  handler_queue_quit();
  kivo_handle_t pool = g_pool.exchange(nullptr);
  if (pool) kivo_thread_pool_destroy(pool);
}
KIVO_CATCH_ALL()

kivo_handle_t kivo_ipc_create(const char *name, uint32_t max_connection,
                              const kivo_ipc_server_callbacks_t *cb_func) try {
  RVON(name, KIVO_INVALID_HANDLE);
  RVOF(kivo_str_len(name) > 0, KIVO_INVALID_HANDLE);
  RVOF(max_connection > 0, KIVO_INVALID_HANDLE);
  RVON(cb_func, KIVO_INVALID_HANDLE);
  RVON(cb_func->on_connect, KIVO_INVALID_HANDLE);
  Server *ipc = kivo::internal::handle_new<Server>(KIVO_HANDLE_TYPE_IPC);
  RVON(ipc, KIVO_INVALID_HANDLE);
  kivo_str_cpy(ipc->name, name, kNameField - 1);
  ipc->max_connection = max_connection;
  ipc->cb = *cb_func;
  do {
    ipc->sock = ipc_socket_create(ipc->name);
    if (ipc->sock == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%p:%s] create socket failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    ipc->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ipc->wake_fd < 0) {
      KIVO_TRACE("[%p:%s] create socket failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    // The library's own server takes the whole backlog it is given (up to
    // the system's limit), so a burst of clients is not refused.
    if (listen(kivo_socket_get_fd(ipc->sock), (int)(max_connection & 0xFFFF)) != 0) {
      KIVO_TRACE("[%p:%s] fail to listen, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    ipc->thread = kivo_thread_start(ipc_server_proc, ipc, nullptr, 0, "ipc_server_proc");
    if (ipc->thread == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%p:%s] fail to start thread, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    if (!kivo_thread_wait_for_start(ipc->thread, 3000)) {
      KIVO_TRACE("[%p:%s] wait thread start failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    KIVO_TRACE("[%p:%s] create socket successfully, sock = [%p].", (void *)ipc, ipc->name,
               ipc->sock);
    return ipc;
  } while (false);
  ipc_server_destroy(ipc);
  return KIVO_INVALID_HANDLE;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_ipc_open(const char *callee_name, const char *caller_name,
                            const kivo_ipc_conn_callbacks_t *cb_func) try {
  if (!check_open_args(callee_name, caller_name, cb_func)) return KIVO_INVALID_HANDLE;
  auto *buf = static_cast<uint8_t *>(kivo_mem_alloc(kRecvBufLen));
  RVON(buf, KIVO_INVALID_HANDLE);
  uint32_t extra = 0;
  kivo_handle_t s =
      connect_and_negotiate(nullptr, callee_name, caller_name, buf, kRecvBufLen, &extra);
  if (s == KIVO_INVALID_HANDLE) {
    kivo_mem_free(buf);
    return KIVO_INVALID_HANDLE;
  }
  Conn *c = conn_create(nullptr, callee_name, caller_name, cb_func);
  if (c == nullptr) {
    KIVO_TRACE("[%p:%s:%s] fail to create ipc conn object.", (void *)c, callee_name, caller_name);
    kivo_socket_destroy(s);
    kivo_mem_free(buf);
    return KIVO_INVALID_HANDLE;
  }
  {
    TimedMutexLock lock(&c->cs);
    set_socket(c, s, kStatusConnected);
  }
  // Frames the server sent right behind the negotiation text (a call from
  // its on_connected) came in the same read.
  {
    PosixMutexLock rx(&c->rx_mu);
    feed(c, buf + sizeof(KIVO_IPC_NEGOTIATION), extra);
  }
  kivo_mem_free(buf);
  // The thread runs before on_connected, so a call made from on_connected
  // gets its response.
  if (!start_conn_thread(c)) {
    KIVO_DEBUG("ipc_conn_destroy");
    ipc_conn_destroy(c);
    return KIVO_INVALID_HANDLE;
  }
  // Requests of the server are handled only once on_connected has
  // returned; responses (to calls made from on_connected) come at once.
  bool freed = run_held(c, [&] { c->cb.on_connected(c, c->callee_name, c->cb.user_data); });
  if (freed) return KIVO_INVALID_HANDLE;
  open_dispatch(c);
  KIVO_TRACE("[%p:%s:%s] create socket successfully, sock = [%p].", (void *)c, c->callee_name,
             c->caller_name, s);
  return c;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_ipc_open_async(const char *callee_name, const char *caller_name,
                                  const kivo_ipc_conn_callbacks_t *cb_func) try {
  if (!check_open_args(callee_name, caller_name, cb_func)) return KIVO_INVALID_HANDLE;
  Conn *c = conn_create(nullptr, callee_name, caller_name, cb_func);
  if (c == nullptr) {
    KIVO_TRACE("[%p:%s:%s] fail to create ipc conn object.", (void *)c, callee_name, caller_name);
    return KIVO_INVALID_HANDLE;
  }
  // Set before the thread starts, as its first pass reads it to decide whether to connect.
  c->auto_reconnect = true;
  if (!start_conn_thread(c)) {
    ipc_conn_destroy(c);
    return KIVO_INVALID_HANDLE;
  }
  KIVO_TRACE("[%p:%s:%s] create socket successfully, sock = [%p].", (void *)c, c->callee_name,
             c->caller_name, (void *)nullptr);
  // Returned before there is a connection. Until on_connected reports one, kivo_ipc_call fails
  // with -4.
  return c;
}
KIVO_CATCH_ALL(nullptr)

bool kivo_ipc_destroy(kivo_handle_t handle) try {
  if (Server *s = as_server(handle)) {
    ipc_server_destroy(s);
    return true;
  }
  Conn *c = as_conn(handle);
  if (c == nullptr) {
    auto *h = static_cast<kivo_handle_header_t *>(handle);
    if (h != nullptr)
      KIVO_TRACE("[%p] ipc handle_type = [%d], cb = [%d], desired = [%d]", handle, h->handle_type,
                 h->cb, (int)sizeof(Conn));
    return false;
  }
  // The server's conn_list still points to this object, so it may be freed only through the
  // server.
  if (c->server != nullptr) {
    KIVO_WARN("[%s:%s] destroy ipc_conn [%p] owned by ipc_svr [%p]!", c->callee_name,
              c->caller_name, (void *)c, (void *)c->server);
    return false;
  }
  ipc_conn_destroy(c);
  return true;
}
KIVO_CATCH_ALL(false)

int kivo_ipc_format_request_buffer(kivo_handle_t ipc, uint32_t func_id, kivo_handle_t args_in,
                                   void *buffer, uint32_t *buffer_len, bool need_response) try {
  RVON(ipc, -1);  // the check's log line quotes the number
  RVON(buffer, -2);
  RVON(buffer_len, -3);
  RVOF(*buffer_len > sizeof(IPC_COMM_DATA), -4);
  Conn *c = as_conn(ipc);
  if (c == nullptr) {
    KIVO_WARN("func_id = [%d], ipc is not conn type", (int)func_id);
    return kFormatNotConn;
  }
  auto *cd = static_cast<IPC_COMM_DATA *>(buffer);
  uint8_t *data = data_of(cd);
  // A request is never larger than one frame, whatever the buffer.
  uint32_t room = *buffer_len - kRecordHead;
  if (room > KIVO_IPC_MAX_DATA_LEN) room = KIVO_IPC_MAX_DATA_LEN;
  uint32_t pos = 0;
  if (room - pos < 4) return kFormatNoRoom;
  put_be32(data, func_id);
  pos += 4;
  if (room - pos < 4) return kFormatNoRoom;
  pos += 4;
  if (args_in != KIVO_INVALID_HANDLE) {
    int n = room - pos > 0 ? kivo_data_write_to_buf(args_in, data + pos, room - pos) : 0;
    if (n <= 0) {
      KIVO_TRACE("[%s:%s] fail to write args_in buffer!", c->callee_name, c->caller_name);
      return kFormatNoRoom;
    }
    pos += (uint32_t)n;
  }
  if (room - pos < 1) return kFormatNoRoom;
  data[pos++] = 0;
  cd->cmd = need_response ? KIVO_IPC_CMD_REQUEST : KIVO_IPC_CMD_POST;
  cd->data_len = pos;
  *buffer_len = kRecordHead + pos;
  return kResultOk;
}
KIVO_CATCH_ALL(kResultFailed)

int kivo_ipc_call_by_request_buffer(kivo_handle_t ipc, void *buffer, uint32_t buffer_len, int *ret,
                                    kivo_handle_t *args_out) try {
  RVON(ipc, -1);  // the checks' log lines quote the numbers
  RVOF(buffer_len >= sizeof(IPC_COMM_DATA), -3);
  if (args_out != nullptr && ret == nullptr) return kRequestArgsOutWithoutRet;
  auto *comm_data = static_cast<IPC_COMM_DATA *>(buffer);
  RVOF(comm_data->data_len + (comm_data->data_buf - (uint8_t *)comm_data) <= buffer_len, -4);
  Conn *c = as_conn(ipc);
  if (c == nullptr) return kRequestNotConn;
  if (c->conn_status.load() != kStatusConnected) return kRequestNotConnected;
  uint32_t func_id = comm_data->data_len >= 4 ? get_be32(data_of(comm_data)) : 0;
  if (comm_data->data_len > KIVO_IPC_MAX_DATA_LEN) {
    // The peer would drop it as too long: refuse it here instead.
    KIVO_TRACE("[%s:%s:%u] fail to send request!", c->callee_name, c->caller_name, func_id);
    return kRequestNotSent;
  }
  {
    PosixMutexLock lock(&c->mu);
    if (c->closing.load() || c->list_gone) return kRequestNotConnected;
    ++c->callers;
  }
  // The send and the wait for the response share the call's time-out.
  Call call(c, comm_data, ret, args_out,
            kivo::internal::Deadline::after_ms(g_call_timeout_ms.load()));
  call.rec.func_id = func_id;
  int rc = run_call(&call);
  end_call(&call);
  return rc;
}
KIVO_CATCH_ALL(kResultFailed)

int kivo_ipc_call(kivo_handle_t ipc, uint32_t func_id, kivo_handle_t args_in, int *ret,
                  kivo_handle_t *args_out) try {
  RVON(ipc, -1);  // the check's log line quotes the number
  if (args_out != nullptr && ret == nullptr) return kCallArgsOutWithoutRet;
  Conn *c = as_conn(ipc);
  if (c == nullptr) {
    KIVO_WARN("func_id = [%d], ipc is not conn type", (int)func_id);
    return kCallNotConn;
  }
  if (c->conn_status.load() != kStatusConnected) return kCallNotConnected;
  // A per-thread buffer, grown to the whole frame only for large arguments
  // (a call waits, so one thread never runs two at once).
  std::vector<uint8_t> &buf = tls_request_buf;
  uint32_t len;
  int r;
  try {
    if (buf.size() < 4096) buf.resize(4096);
    len = (uint32_t)buf.size();
    r = kivo_ipc_format_request_buffer(ipc, func_id, args_in, buf.data(), &len, ret != nullptr);
    if (r == kFormatNoRoom && buf.size() < KIVO_IPC_MAX_BUFFER_LEN) {
      buf.resize(KIVO_IPC_MAX_BUFFER_LEN);
      len = (uint32_t)buf.size();
      r = kivo_ipc_format_request_buffer(ipc, func_id, args_in, buf.data(), &len, ret != nullptr);
    }
  } catch (...) {
    KIVO_DEBUG("RVON(comm_data,-5) failed");
    return kCallNoMemory;
  }
  if (r != kResultOk) return kCallFormatFailed + r;
  r = kivo_ipc_call_by_request_buffer(ipc, buf.data(), len, ret, args_out);
  scratch_trim(&buf, len);
  return r != kResultOk ? kCallSendFailed + r : kResultOk;
}
KIVO_CATCH_ALL(kResultFailed)

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_IPC, kivo_ipc_destroy);
