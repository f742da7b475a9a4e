// Server connections: creation, the accept step and its loop thread, the
// bounded list of incoming connections with its statistics, and the
// routine that takes broken connections out of the list.
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "kivo_conn_internal.h"
#include "kivo_internal.h"
#include "kivo_list.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

namespace {

using kivo::conn_internal::tls;
using kivo::internal::CriticalSectionLock;
using kivo::internal::or_empty;
using kivo::internal::PosixMutexLock;

// Runs a listening endpoint. An accept step takes one peer from the socket, or from the TLS
// library when the server has a TLS handle, puts it in a bounded list, marks it connected and
// offers it to on_connect. A connection belongs to whoever removes it from conn_list, which
// settles races between rejection, breakage and the server's destruction. conn_list_cs guards the
// list and the frames in svr_guards; the owner's callbacks run outside it. Destruction stops the
// loop thread, waits for other threads' frames, empties the list and only then frees the server.
constexpr uint32_t kStatsIntervalMs = 60000;
// The loop thread waits at most this long per accept, so a stop is prompt
// even for a server whose time-out is long.
constexpr uint32_t kLoopAcceptWaitMs = 500;

// Read by accept_incoming, which the TLS library also calls with nothing but the server, so the
// thread itself must carry this mark.
thread_local bool on_loop_thread = false;

// The list of a server no other thread can reach: while it is made, before
// its section exists, and once destroy has stopped every thread using it.
kivo_handle_t &unshared_conn_list(kivo_conn_t *svr) KIVO_NO_TSA { return svr->conn_list; }

// Registers a frame that runs a callback of the server (under the list's
// lock); the server's destroy waits for frames of other threads and marks
// those of its own.
void guard_add(kivo_conn_t *svr, kivo_conn_guard *g) KIVO_REQUIRES(svr->conn_list_cs) {
  // The thread id lets destroy tell a frame below it on its own stack, for which waiting would
  // never end, from one that will finish.
  g->thread = pthread_self();
  g->next = svr->svr_guards;
  svr->svr_guards = g;
}

// Unlinks the frame wherever it stands, since other frames may have been pushed in front of it:
// with B before A, removing A only changes B's next. A frame that is not found changes nothing.
void guard_remove(kivo_conn_t *svr, kivo_conn_guard *g) KIVO_REQUIRES(svr->conn_list_cs) {
  for (kivo_conn_guard **p = &svr->svr_guards; *p != nullptr; p = &(*p)->next) {
    if (*p == g) {
      *p = g->next;
      return;
    }
  }
}

// The on_disconnect that accept_incoming gives each incoming connection, with the server as its
// context.
void server_conn_destroy(kivo_conn_t *conn, void *context) {
  auto *svr = static_cast<kivo_conn_t *>(context);
  kivo_conn_guard g;
  {
    CriticalSectionLock lock(&svr->conn_list_cs);
    // Removal claims the connection. Null means a rejection or the server's destroy claimed it
    // first, so it is not touched here.
    if (kivo_list_remove(svr->conn_list, conn) == nullptr) return;
    // Registered under the same lock as the removal; otherwise destroy could see neither the
    // connection nor this frame and free the server before the callback below runs.
    guard_add(svr, &g);
  }
  KIVO_TRACE("remove broken connection %s", conn->name);
  if (svr->on_disconnect != nullptr)
    svr->on_disconnect(conn, svr->context);  // the owner has it now
  else
    kivo_conn_destroy(conn);
  if (g.gone) return;  // the server was destroyed by the callback
  // The frame is on this stack, so it must be unlinked before the function returns.
  CriticalSectionLock lock(&svr->conn_list_cs);
  guard_remove(svr, &g);
}

void report_one(void *item, void *, void *) {
  auto *c = static_cast<kivo_conn_t *>(item);
  KIVO_TRACE("%s, %s", c->name, c->is_connected.load() ? "connected" : "broken");
}

// Called only after a connection is accepted, so an idle server reports nothing. A difference of
// exactly 60000 still skips the report; 60001 gives one.
void report_stats(kivo_conn_t *svr) {
  uint32_t now = kivo_systick_get();
  if (kivo_systick_diff(svr->last_stats_tick, now) <= kStatsIntervalMs) return;
  svr->last_stats_tick = now;
  KIVO_DEBUG("********************");
  {
    CriticalSectionLock lock(&svr->conn_list_cs);
    KIVO_DEBUG("total %u connections", kivo_list_size(svr->conn_list));
    if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_TRACE)
      kivo_list_traverse(svr->conn_list, report_one, nullptr, nullptr);
  }
  KIVO_DEBUG("--------------------");
}

std::string cipher_text(kivo_conn_t *conn) {
  if (conn->tls_h == nullptr) return "";
  return std::string(", cipher = ") + tls().tls_cipher_name(conn->tls_h);
}

// Hands a connection that is up to the server: lists it and calls
// on_connect. Runs on a setup thread, or inline for a plain connection of
// a step driven by the caller; one at a time per server. False when the
// server was destroyed meanwhile by a callback of this thread (then
// nothing of it may be touched).
bool deliver(kivo_conn_t *svr, kivo_conn_t *conn) {
  // The owner may drop the connection at once, from another thread: what
  // is logged afterwards is taken now, before anything is held, so a lack
  // of memory drops this connection alone.
  std::string accepted;
  try {
    accepted = std::string(conn->name) + cipher_text(conn);
  } catch (const std::bad_alloc &) {
    KIVO_ERROR("no memory to take connection %s", conn->name);
    kivo_conn_destroy(conn);
    return true;
  }
  {
    PosixMutexLock lock(&svr->setup_mu);
    while (svr->delivering && !svr->stopping)
      pthread_cond_wait(&svr->setup_cv, svr->setup_mu.native());
    if (svr->stopping) {
      // Not listed and not connected: destroyed without callbacks.
      kivo_conn_destroy(conn);
      return true;
    }
    svr->delivering = true;
  }
  auto done = [svr] {
    PosixMutexLock lock(&svr->setup_mu);
    svr->delivering = false;
    pthread_cond_broadcast(&svr->setup_cv);
  };
  if (conn->tls_h != nullptr && KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_TRACE) {
    void *cert = tls().tls_peer_cert(conn->tls_h);
    if (cert != nullptr)
      KIVO_TRACE("\n---[ PEER CERT ]---\n%s---[ PEER CERT ]---\n", tls().tls_cert_text(cert));
  }
  bool listed;
  {
    CriticalSectionLock lock(&svr->conn_list_cs);
    listed = kivo_list_push_back(svr->conn_list, conn);
    if (!listed) KIVO_WARN("max connection count %u exceed!", kivo_list_max_size(svr->conn_list));
  }
  if (!listed) {
    // Not listed and not connected yet: destroyed without callbacks.
    kivo_conn_destroy(conn);
    done();
    return true;
  }
  {
    PosixMutexLock lock(&conn->state_mu);
    conn->is_connected.store(1);
  }
  kivo_conn_guard g;
  {
    CriticalSectionLock lock(&svr->conn_list_cs);
    guard_add(svr, &g);
  }
  int r = svr->on_connect(conn, svr->context);
  if (g.gone) return false;  // the server was destroyed by the callback
  {
    CriticalSectionLock lock(&svr->conn_list_cs);
    guard_remove(svr, &g);
  }
  if (r != 0) {
    KIVO_WARN("this connection is reject by upper level!");
    bool was_listed;
    {
      CriticalSectionLock lock(&svr->conn_list_cs);
      was_listed = kivo_list_remove(svr->conn_list, conn) != nullptr;
    }
    if (was_listed) kivo_conn_destroy(conn);
    done();
    return true;
  }
  KIVO_DEBUG("Accept connection from %s", accepted.c_str());
  report_stats(svr);
  done();
  return true;
}

// The server whose setup thread this is (a destroy from inside its
// callbacks does not wait for itself).
thread_local kivo_conn_t *setup_thread_of = nullptr;
// The connection a setup thread hands to the TLS library's accept, and
// the reason its handshake failed.
thread_local kivo_conn_t *preaccepted = nullptr;
thread_local kivo_conn_t *shaking = nullptr;
thread_local std::string handshake_reason;

void forget_handshake(kivo_conn_t *svr, kivo_conn_t *conn) KIVO_REQUIRES(svr->setup_mu) {
  auto &v = svr->handshaking;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == conn) {
      v[i] = v.back();
      v.pop_back();
      return;
    }
  }
}

// One WARN per failed handshake, at most kHandshakeWarnBurst a second.
constexpr uint32_t kHandshakeWarnBurst = 5;

void report_handshake_failure(kivo_conn_t *svr, const std::string &peer,
                              const std::string &reason) {
  uint32_t dropped = 0;
  {
    PosixMutexLock lock(&svr->setup_mu);
    uint32_t now = kivo_systick_get();
    if (svr->warn_tick == 0 || kivo_systick_diff(svr->warn_tick, now) >= 1000) {
      svr->warn_tick = now;
      svr->warn_count = 0;
    }
    if (svr->warn_count >= kHandshakeWarnBurst) {
      svr->warn_dropped++;
      return;
    }
    svr->warn_count++;
    dropped = svr->warn_dropped;
    svr->warn_dropped = 0;
  }
  if (dropped != 0)
    KIVO_WARN("TLS handshake with %s failed: %s (%u more failed handshakes not shown)",
              peer.c_str(), reason.c_str(), dropped);
  else
    KIVO_WARN("TLS handshake with %s failed: %s", peer.c_str(), reason.c_str());
}

struct SetupJob {
  kivo_conn_t *svr;
  kivo_conn_t *conn;
};

// The two kinds of thread that run the application's callbacks.
enum class ServerThread { kSetup, kDeliverer };

// A setup or delivery thread's last step: counted out (a setup thread) or
// no longer the deliverer, and listed to be joined, or detached when there
// is no memory to list it. Never throws.
void hand_back_locked(kivo_conn_t *svr, ServerThread kind) KIVO_REQUIRES(svr->setup_mu) {
  if (kind == ServerThread::kSetup)
    svr->setups--;
  else
    svr->deliverer = false;
  try {
    svr->setups_done.push_back(pthread_self());
  } catch (const std::bad_alloc &) {
    pthread_detach(pthread_self());
  }
  pthread_cond_broadcast(&svr->setup_cv);
}

// An exception escaped the thread: logged, and the thread is still handed
// back to be joined (after a deliverer the next plain connection starts
// another).
void *end_after_escape(const char *proc, ServerThread kind) {
  kivo::internal::exception_escaped(proc);
  if (kivo_conn_t *svr = setup_thread_of) {
    PosixMutexLock lock(&svr->setup_mu);
    hand_back_locked(svr, kind);
  }
  return nullptr;
}

// A setup thread: the handshake of one TLS connection within the TLS
// library's limit, then its delivery; a plain connection is delivered at
// once.
void *conn_setup_proc(void *arg) try {
  SetupJob job = *static_cast<SetupJob *>(arg);
  delete static_cast<SetupJob *>(arg);
  kivo_conn_t *svr = job.svr;
  kivo_conn_t *conn = job.conn;
  setup_thread_of = svr;
  if (conn->tls_h != nullptr) {
    std::string peer = conn->peer_name != nullptr ? conn->peer_name : "";
    handshake_reason.clear();
    shaking = conn;
    kivo::conn_internal::set_preaccepted(conn);
    void *got = tls().tls_accept(svr->tls_h);
    preaccepted = nullptr;
    shaking = nullptr;
    if (got != conn) {
      // Destroyed by the TLS library through the destroy callback.
      if (got != nullptr) kivo_conn_destroy(static_cast<kivo_conn_t *>(got));
      bool stopping;
      {
        PosixMutexLock lock(&svr->setup_mu);
        stopping = svr->stopping;
      }
      if (!stopping)
        report_handshake_failure(svr, peer,
                                 handshake_reason.empty() ? "handshake failed" : handshake_reason);
      tls().tls_print_errors(KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, "conn_setup_proc");
      conn = nullptr;
    } else {
      PosixMutexLock lock(&svr->setup_mu);
      forget_handshake(svr, conn);
    }
  }
  if (conn != nullptr && !deliver(svr, conn)) {
    // The server was destroyed by our own callback: nobody joins us.
    pthread_detach(pthread_self());
    return nullptr;
  }
  PosixMutexLock lock(&svr->setup_mu);
  hand_back_locked(svr, ServerThread::kSetup);
  return nullptr;
} catch (abi::__forced_unwind &) {
  throw;
} catch (...) {
  return end_after_escape("conn_setup_proc", ServerThread::kSetup);
}

constexpr uint32_t kDelivererIdleMs = 1000;

// The delivery thread: hands the plain connections the loop thread
// accepted to the server in their order, until the server stops.
void *conn_deliver_proc(void *arg) try {
  auto *svr = static_cast<kivo_conn_t *>(arg);
  setup_thread_of = svr;
  for (;;) {
    kivo_conn_t *conn = nullptr;
    std::vector<kivo_conn_t *> left;
    bool stop = false;
    {
      PosixMutexLock lock(&svr->setup_mu);
      // Idle for a while, it ends; the next plain connection starts another.
      timespec until = kivo::internal::Deadline::after_ms(kDelivererIdleMs).monotonic_timespec();
      bool idle = false;
      while (!svr->stopping && svr->ready.empty() && !idle)
        idle = pthread_cond_timedwait(&svr->setup_cv, svr->setup_mu.native(), &until) == ETIMEDOUT;
      if (svr->stopping || svr->ready.empty()) {
        left.swap(svr->ready);
        // Never throws, so the connections left are destroyed even when
        // there is no memory to list this thread.
        hand_back_locked(svr, ServerThread::kDeliverer);
        stop = true;
      } else {
        conn = svr->ready.front();
        svr->ready.erase(svr->ready.begin());
      }
    }
    if (stop) {
      // Accepted, never listed (only when stopping): destroyed without
      // callbacks (the server may be gone already: they do not touch it).
      for (kivo_conn_t *c : left) kivo_conn_destroy(c);
      return nullptr;
    }
    if (!deliver(svr, conn)) {
      // The server was destroyed by our own callback: nobody joins us.
      pthread_detach(pthread_self());
      return nullptr;
    }
  }
} catch (abi::__forced_unwind &) {
  throw;
} catch (...) {
  return end_after_escape("conn_deliver_proc", ServerThread::kDeliverer);
}

// Joins the setup threads that are done (they only have to return).
void join_setups_done(kivo_conn_t *svr) {
  std::vector<pthread_t> done;
  {
    PosixMutexLock lock(&svr->setup_mu);
    done.swap(svr->setups_done);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

// The stack of a thread that runs the application's callbacks.
constexpr size_t kSetupStack = 0x200000;

// A setup thread may run anywhere in the process's mask (the loop thread
// that starts it is pinned to one processor, and handshakes cost).
int start_server_thread(pthread_t *t, void *(*proc)(void *), void *arg, const char *name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSetupStack);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getpid(), sizeof(set), &set) == 0)
    pthread_attr_setaffinity_np(&attr, sizeof(set), &set);
  int e = pthread_create(t, &attr, proc, arg);
  pthread_attr_destroy(&attr);
  if (e == 0) pthread_setname_np(*t, name);
  return e;
}

// Starts the setup thread of a new connection; false (the connection
// destroyed) when the server is full, stopping, or no thread can start.
bool start_setup(kivo_conn_t *svr, kivo_conn_t *conn) {
  bool ok = false;
  {
    PosixMutexLock lock(&svr->setup_mu);
    uint32_t listed, max;
    {
      CriticalSectionLock l(&svr->conn_list_cs);
      listed = kivo_list_size(svr->conn_list);
      max = kivo_list_max_size(svr->conn_list);
    }
    if (svr->stopping) {
      // fall through: destroyed below
    } else if (listed + svr->setups + (uint32_t)svr->ready.size() >= max) {
      KIVO_WARN("max connection count %u exceed!", max);
    } else if (conn->tls_h == nullptr) {
      // Plain: queued for the delivery thread, started on first use.
      int e = 0;
      if (!svr->deliverer) {
        pthread_t t;
        e = start_server_thread(&t, conn_deliver_proc, svr, "conn_deliver");
        svr->deliverer = e == 0;
      }
      if (e == 0) {
        svr->ready.push_back(conn);
        pthread_cond_broadcast(&svr->setup_cv);
        ok = true;
      } else {
        KIVO_WARN("no thread for the connection from %s, error = %d (%s); dropped",
                  or_empty(conn->peer_name), e, strerror(e));
      }
    } else {
      auto *job = new (std::nothrow) SetupJob{svr, conn};
      pthread_t t;
      int e = job != nullptr ? start_server_thread(&t, conn_setup_proc, job, "conn_setup_proc")
                             : ENOMEM;
      if (e == 0) {
        svr->setups++;
        if (conn->tls_h != nullptr) svr->handshaking.push_back(conn);
        ok = true;
      } else {
        delete job;
        KIVO_WARN("no thread for the connection from %s, error = %d (%s); dropped",
                  or_empty(conn->peer_name), e, strerror(e));
      }
    }
  }
  if (!ok) kivo_conn_destroy(conn);
  return ok;
}

// One accept step: accepts one connection and hands it on. On the loop
// thread a plain connection goes to the delivery thread; a TLS one is set
// up on a thread of its own; a step driven by the caller delivers a plain
// connection itself (it waits for nothing).
void conn_server_loop_proc_step(kivo_conn_t *svr) {
  join_setups_done(svr);
  errno = 0;
  auto *conn = static_cast<kivo_conn_t *>(kivo::conn_internal::accept_incoming(svr));
  if (conn == nullptr) {
    int e = errno;
    if (svr->backoff.failed(e, "conn_server_loop_proc")) {
      // Out of descriptors: the peers stay queued until some are free.
      if (on_loop_thread)
        kivo_thread_wait_for_stop(svr->backoff.pause_ms());
      else
        kivo_systick_sleep(svr->backoff.pause_ms());
    }
    return;
  }
  svr->backoff.succeeded("conn_server_loop_proc");
  if (conn->tls_h == nullptr && !on_loop_thread) {
    deliver(svr, conn);
    return;
  }
  start_setup(svr, conn);
}

void *conn_server_loop_proc(void *arg1, void *) {
  on_loop_thread = true;
  conn_server_loop_proc_step(static_cast<kivo_conn_t *>(arg1));
  return nullptr;
}

}  // namespace

namespace kivo::conn_internal {

void set_preaccepted(kivo_conn_t *conn) { preaccepted = conn; }

void *take_preaccepted() {
  kivo_conn_t *c = preaccepted;
  preaccepted = nullptr;
  return c;
}

void handshake_failing(kivo_conn_t *conn) {
  if (conn != shaking || setup_thread_of == nullptr) return;
  shaking = nullptr;
  if (conn->tls_h != nullptr)
    handshake_reason = tls().tls_error_string(tls().tls_get_error(conn->tls_h, -1));
  kivo_conn_t *svr = setup_thread_of;
  PosixMutexLock lock(&svr->setup_mu);
  forget_handshake(svr, conn);
}

void *accept_incoming(void *s) {
  auto *svr = static_cast<kivo_conn_t *>(s);
  uint32_t wait = svr->timeout.load();
  // With a time-out of 30000 the loop thread waits 500 per accept, while 200 stays 200. A caller
  // of kivo_conn_server_loop on another thread gets the full 30000.
  if (on_loop_thread && wait > kLoopAcceptWaitMs) wait = kLoopAcceptWaitMs;
  kivo_handle_t sock = KIVO_INVALID_HANDLE;
  char addr_text[256] = "";
  char port_text[16] = "";
  const char *peer_addr_str = nullptr;
  const char *peer_port_str = nullptr;
  char local_name[1024] = "";
  switch (kivo_socket_type(svr->sock)) {
    case KIVO_SOCKET_TYPE_IPV6: {
      uint8_t a[16];
      uint16_t port = 0;
      sock = kivo_socket_accept_ipv6(svr->sock, a, &port, wait);
      if (sock == KIVO_INVALID_HANDLE) break;
      peer_addr_str = kivo_inet6_ntoa(a, addr_text, sizeof(addr_text));
      // The port arrives in network byte order: the bytes 0x1F 0x90 become "8080". The longest
      // text, "65535", fits the buffer.
      snprintf(port_text, sizeof(port_text), "%u", (unsigned)kivo_ntohs(port));
      peer_port_str = port_text;
      break;
    }
    case KIVO_SOCKET_TYPE_LOCAL:
      // A local peer has no port, so peer_port_str stays null. An invalid socket is caught by the
      // common test after the switch.
      sock = kivo_socket_accept_local(svr->sock, local_name, sizeof(local_name), wait);
      peer_addr_str = local_name;
      break;
    case KIVO_SOCKET_TYPE_IPV4: {
      uint32_t a = 0;
      uint16_t port = 0;
      sock = kivo_socket_accept(svr->sock, &a, &port, wait);
      if (sock == KIVO_INVALID_HANDLE) break;
      snprintf(addr_text, sizeof(addr_text), "%s", kivo_inet_ntoa(a));
      peer_addr_str = addr_text;
      snprintf(port_text, 10, "%u", (unsigned)kivo_ntohs(port));
      peer_port_str = port_text;
      break;
    }
    default:
      break;
  }
  if (sock == KIVO_INVALID_HANDLE) return nullptr;
  kivo_conn_t *conn = nullptr;
  do {
    BON(peer_addr_str);
    // Passing server_conn_destroy and the server ties the new connection back to the list.
    // on_connect is null because the accept step calls the server's own.
    conn = create(KIVO_CONN_KIND_INCOMING, svr->tls_ctx_h, sock, svr->bind_addr, svr->bind_port,
                  peer_addr_str, peer_port_str, KIVO_CONN_INCOMING_TIMEOUT_MS, nullptr,
                  server_conn_destroy, svr);
    BON(conn);
  } while (0);
  if (conn == nullptr) {
    // No connection object took over the socket, so it has to be closed here.
    kivo_socket_destroy(sock);
    return nullptr;
  }
  KIVO_DEBUG("Accept connection (sock=%p) from %s%s", sock, conn->name, cipher_text(conn).c_str());
  return conn;
}

}  // namespace kivo::conn_internal

extern "C" {

kivo_conn_t *kivo_conn_server_create(const void *secret, const char *addr, const char *port,
                                     uint32_t timeout, uint32_t max_conn,
                                     kivo_conn_on_connect_t on_connect,
                                     kivo_conn_on_disconnect_t on_disconnect, void *context) try {
  if (port == nullptr) secret = nullptr;
  KIVO_TRACE(
      "secret = %p, addr = %s, port = %s, timeout = %u, max_conn = %u, on_connect = %p, "
      "on_disconnect = %p, context = %p",
      secret, or_empty(addr), or_empty(port), timeout, max_conn,
      reinterpret_cast<void *>(on_connect), reinterpret_cast<void *>(on_disconnect), context);
  RVON(on_connect, NULL);
  if (secret != nullptr && static_cast<const kivo_conn_secret_t *>(secret)->field0 == nullptr) {
    // Every handshake of such a server would fail, silently.
    KIVO_ERROR("TLS server on port %s without a certificate (cert_file of the TLS record): refused",
               or_empty(port));
    return nullptr;
  }
  kivo_conn_t *svr =
      kivo::conn_internal::create_endpoint(KIVO_CONN_KIND_SERVER, secret, addr, port, nullptr,
                                           nullptr, timeout, on_connect, on_disconnect, context);
  if (svr == nullptr) return nullptr;
  bool ok = false;
  do {
    if (max_conn > 0) unshared_conn_list(svr) = kivo_list_create(max_conn);
    if (unshared_conn_list(svr) == KIVO_INVALID_HANDLE) {
      KIVO_CHECK_FAILED_("BOF(svr->conn_list != KIVO_INVALID_HANDLE) failed");
      break;
    }
    if (!svr->conn_list_cs.create()) {
      KIVO_DEBUG("BOF(svr->conn_list_cs != KIVO_INVALID_HANDLE) failed");
      break;
    }
    // The library's own servers take bursts of peers: the system's largest
    // backlog rather than the socket layer's cap of 128.
    if (listen(kivo_socket_get_fd(svr->sock), SOMAXCONN) != 0) {
      int e = errno;
      KIVO_ERROR("fail to listen port %s, error = %d (%s)", or_empty(port), e, strerror(e));
      break;
    }
    ok = true;
  } while (0);
  if (ok) return svr;
  kivo_conn_server_destroy(svr);
  return nullptr;
}
KIVO_CATCH_ALL(nullptr)

void kivo_conn_server_destroy(kivo_conn_t *svr) try {
  if (svr == nullptr) return;
  if (svr->kind != KIVO_CONN_KIND_SERVER) {
    kivo_conn_destroy(svr);
    return;
  }
  KIVO_TRACE("svr = [%p]", (void *)svr);
  kivo_conn_server_loop_stop(svr);
  {
    // Handshakes in progress end now (their sockets are shut down); setup
    // threads waiting to deliver give up; a delivery running on another
    // thread finishes first.
    PosixMutexLock lock(&svr->setup_mu);
    svr->stopping = true;
    for (kivo_conn_t *c : svr->handshaking)
      if (c->sock != KIVO_INVALID_HANDLE) kivo_socket_shutdown(c->sock);
    pthread_cond_broadcast(&svr->setup_cv);
    uint32_t own = setup_thread_of == svr ? 1 : 0;
    while (svr->setups + (svr->deliverer ? 1u : 0u) > own)
      pthread_cond_wait(&svr->setup_cv, svr->setup_mu.native());
  }
  join_setups_done(svr);
  void **items = nullptr;
  uint32_t n = 0;
  if (svr->conn_list_cs.handle() != KIVO_INVALID_HANDLE) {
    CriticalSectionLock lock(&svr->conn_list_cs);
    pthread_t self = pthread_self();
    for (;;) {
      // Our own frames (a destroy from inside a callback) return without
      // touching the server; other threads' frames finish first.
      bool others = false;
      for (kivo_conn_guard **p = &svr->svr_guards; *p != nullptr;) {
        if (pthread_equal((*p)->thread, self)) {
          (*p)->gone = true;
          *p = (*p)->next;
        } else {
          others = true;
          p = &(*p)->next;
        }
      }
      if (!others) break;
      svr->conn_list_cs.leave();
      kivo_systick_sleep(1);
      svr->conn_list_cs.enter();
    }
    n = kivo_list_size(svr->conn_list);
    items = kivo_list_to_array(svr->conn_list);
    kivo_list_clear(svr->conn_list);
  }
  for (uint32_t i = 0; items != nullptr && i < n; ++i) {
    auto *conn = static_cast<kivo_conn_t *>(items[i]);
    {
      // Detach it: its owner may keep it after the server is gone. A
      // disconnect already calling back on another thread finds it unlisted
      // and is let finish first.
      PosixMutexLock lock(&conn->state_mu);
      conn->on_disconnect = nullptr;
      conn->context = nullptr;
      while (conn->disconnecting && conn->cb_guard != nullptr &&
             !pthread_equal(conn->disconnector, pthread_self()))
        pthread_cond_wait(&conn->state_cv, conn->state_mu.native());
    }
    if (svr->on_disconnect != nullptr)
      svr->on_disconnect(conn, svr->context);
    else
      kivo_conn_destroy(conn);
  }
  kivo_mem_free(items);
  kivo_list_destroy(unshared_conn_list(svr));
  svr->conn_list_cs.destroy();
  if (svr->sock != KIVO_INVALID_HANDLE) kivo_socket_destroy(svr->sock);
  if (svr->tls_h != nullptr) tls().tls_destroy(svr->tls_h);
  if (svr->tls_ctx_h != nullptr) tls().tls_ctx_destroy(svr->tls_ctx_h);
  kivo::conn_internal::release(svr);
}
KIVO_CATCH_ALL()

int32_t kivo_conn_server_loop(kivo_conn_t *svr) try {
  RVON(svr, KIVO_ERRLN);
  // Refused while a loop thread exists, so that two threads do not accept on one server.
  RVOF(KIVO_INVALID_HANDLE == svr->thread, KIVO_ERRLN);
  conn_server_loop_proc_step(svr);
  return 0;
}
KIVO_CATCH_ALL(-1)

int32_t kivo_conn_server_loop_start(kivo_conn_t *svr) try {
  RVON(svr, KIVO_ERRLN);
  RVOF(KIVO_INVALID_HANDLE == svr->thread, KIVO_ERRLN);
  kivo_handle_t t =
      kivo_thread_start(conn_server_loop_proc, svr, nullptr, 0, "conn_server_loop_proc");
  if (t == KIVO_INVALID_HANDLE) {
    KIVO_DEBUG("failed to create server_proc thread");
    return KIVO_ERRLN;
  }
  svr->thread.store(t);
  return 0;
}
KIVO_CATCH_ALL(-1)

int32_t kivo_conn_server_loop_stop(kivo_conn_t *svr) try {
  RVON(svr, KIVO_ERRLN);
  // The exchange hands the handle to one caller only, so repeated or concurrent stops do not stop
  // the same thread twice.
  kivo_handle_t t = svr->thread.exchange(KIVO_INVALID_HANDLE);
  if (t != KIVO_INVALID_HANDLE) kivo_thread_stop(t);
  return 0;
}
KIVO_CATCH_ALL(-1)

}  // extern "C"
