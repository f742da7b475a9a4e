// kivo conn: an echo server on the connection layer's server loop, and a
// client that sends one text and prints what comes back; plain TCP, TLS or a
// local name.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "tls_options.h"

namespace {

// Runs either end of an echo connection. The operands pick the mode in run, which hands the
// options and remaining operands to serve or send_text. In serve, the server loop reports
// connections through on_connect, which starts a detached echo thread for each, and on_disconnect.
// Signals only set stop_requested, which the loop and the echo threads poll; live_threads then
// holds back the server's destruction until those threads are done. In send_text one connection is
// created, used and destroyed on the calling thread.
const char kName[] = "conn";

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

struct Options {
  kivo_tool::TlsOptions t;
  std::vector<const char *> args;
};

// Echo threads of the server; a connection that breaks while its thread
// reads is destroyed by that thread when it leaves.
std::atomic<int> live_threads{0};
// Set only inside echo threads, so on any other thread it stays null and on_disconnect can tell
// from it whether it was called from within that connection's own echo thread.
thread_local kivo_conn_t *echo_conn = nullptr;
thread_local bool echo_conn_gone = false;

// Sends back whatever it reads until a stop is requested or on_disconnect, running on this thread,
// sets echo_conn_gone. A read that yields nothing just goes round again, so the stop flag is
// looked at between reads.
void echo(kivo_conn_t *conn) {
  echo_conn = conn;
  std::vector<uint8_t> buf(65536);
  while (!stop_requested && !echo_conn_gone) {
    int32_t r = kivo_conn_read(conn, buf.data(), (uint32_t)buf.size(), 200);
    if (r > 0) kivo_conn_write(conn, buf.data(), r);
  }
  if (echo_conn_gone) kivo_conn_destroy(conn);
  // Comes last, after any destroy, because serve takes a count of zero to mean that no echo thread
  // still uses a connection.
  live_threads--;
}

int on_connect(kivo_conn_t *conn, void *) {
  fprintf(kivo_tool::out(), "connect %s\n", kivo_conn_peer_name(conn));
  kivo_tool::out_ok();
  // Counted before the thread starts; counting inside echo would let serve see zero while a new
  // thread had yet to run.
  live_threads++;
  std::thread(echo, conn).detach();
  return 0;
}

// On the connection's own echo thread a destroy here would pull the connection from under the read
// in progress, so only the flag is set and echo destroys it after its loop. Elsewhere it is
// destroyed at once, after its name has been printed.
void on_disconnect(kivo_conn_t *conn, void *) {
  fprintf(kivo_tool::out(), "disconnect %s\n", kivo_conn_peer_name(conn));
  kivo_tool::out_ok();
  if (conn == echo_conn)
    echo_conn_gone = true;
  else
    kivo_conn_destroy(conn);
}

int serve(const Options &o) {
  if (o.args.size() != 1 && o.args.size() != 2)
    return kivo_tool::usage_error(kName, "serve: expected ADDRESS PORT or NAME");
  if (o.t.tls && o.args.size() != 2)
    return kivo_tool::usage_error(kName, "serve: --tls needs ADDRESS PORT");
  if (o.t.tls && o.t.cert == nullptr) return kivo_tool::usage_error(kName, "serve: --tls CERT KEY");
  tlsu_secret_t s = o.t.secret();
  if (o.t.tls && o.t.insecure)
    fprintf(stderr, "kivo conn: warning: TLS client verification is off\n");
  const char *port = o.args.size() == 2 ? o.args[1] : nullptr;
  kivo_conn_t *svr = kivo_conn_server_create(o.t.tls ? &s : nullptr, o.args[0], port, 500, 128,
                                             on_connect, on_disconnect, nullptr);
  if (svr == nullptr) {
    std::string where = std::string(o.args[0]) + (port ? std::string(":") + port : "");
    return kivo_tool::fail(
        kName, where,
        o.t.tls ? "cannot listen with TLS (-v shows why)" : "cannot listen (-v shows why)");
  }
  fprintf(kivo_tool::out(), "listening on %s%s\n", kivo_conn_bind_name(svr),
          o.t.tls ? " (TLS)" : "");
  // With the output already failed, the loop below is skipped but the server is still destroyed on
  // the normal path.
  if (!kivo_tool::out_ok()) stop_requested = true;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!stop_requested) kivo_conn_server_loop(svr);
  while (live_threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kivo_conn_server_destroy(svr);
  return 0;
}

int send_text(const Options &o) {
  if (o.args.size() != 2 && o.args.size() != 3)
    return kivo_tool::usage_error(kName, "send: expected ADDRESS PORT TEXT or NAME TEXT");
  bool tcp = o.args.size() == 3;
  if (o.t.tls && !tcp) return kivo_tool::usage_error(kName, "send: --tls needs ADDRESS PORT");
  const char *text = o.args.back();
  if (*text == '\0') return kivo_tool::usage_error(kName, "send: TEXT is empty");
  tlsu_secret_t s = o.t.secret(o.args[0]);
  if (o.t.tls && o.t.insecure)
    fprintf(stderr, "kivo conn: warning: TLS server verification is off\n");
  kivo_conn_t *c = kivo_conn_create(o.t.tls ? &s : nullptr, nullptr, nullptr, o.args[0],
                                    tcp ? o.args[1] : nullptr, 5000, nullptr, nullptr, nullptr);
  std::string where = std::string(o.args[0]) + (tcp ? std::string(":") + o.args[1] : "");
  if (c == nullptr)
    return kivo_tool::fail(kName, where,
                           o.t.tls ? "TLS is not available (-v shows why)" : "bad address");
  if (kivo_conn_connect(c) != 0) {
    kivo_conn_destroy(c);
    return kivo_tool::fail(kName, where, "cannot connect (-v shows why)");
  }
  size_t n = strlen(text);
  int status = 0;
  if (kivo_conn_write(c, reinterpret_cast<const uint8_t *>(text), (int32_t)n) != (int32_t)n) {
    status = kivo_tool::fail(kName, where, "write failed");
  } else {
    std::string back;
    std::vector<uint8_t> buf(65536);
    // The answer may arrive in pieces: a text of 100000 bytes needs at least two reads through the
    // 65536-byte buffer. A read of zero or less ends the wait early.
    while (back.size() < n) {
      int32_t r = kivo_conn_read(c, buf.data(), (uint32_t)buf.size(), 5000);
      if (r <= 0) break;
      back.append(reinterpret_cast<char *>(buf.data()), (size_t)r);
    }
    // A partial answer is still printed before the shortfall is reported as a failure.
    if (!back.empty()) {
      fprintf(kivo_tool::out(), "%s\n", back.c_str());
      kivo_tool::out_ok();  // main reports a failed output
    }
    if (back.size() < n) status = kivo_tool::fail(kName, where, "no full answer");
  }
  kivo_conn_destroy(c);
  return status;
}

int run(int argc, char **argv) {
  Options o;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    int rc;
    if (o.t.take(args, argc, argv, &rc)) {
      if (rc != 0) return rc;
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  const auto &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "expected serve or send");
  std::string mode = ops[0];
  if (mode != "serve" && mode != "send")
    return kivo_tool::usage_error(kName, mode + ": unknown mode (serve or send)");
  o.args.assign(ops.begin() + 1, ops.end());
  if (o.t.stray()) return kivo_tool::usage_error(kName, "--ca, --name and --insecure need --tls");
  if (mode == "serve" && o.t.name != nullptr)
    return kivo_tool::usage_error(kName, "--name is only for send");
  return mode == "serve" ? serve(o) : send_text(o);
}

}  // namespace

KIVO_TOOL_COMMAND("conn",
                  "serve [--tls CERT KEY [--ca CA]] ADDRESS PORT|NAME\n"
                  "       kivo conn send [--tls [--ca CA] [--name HOST] [--insecure]] "
                  "ADDRESS PORT|NAME TEXT",
                  "echo server on the connection layer's server loop (serve), or send one text "
                  "and print the answer (send); TCP, TLS or a local name",
                  run);
