// kivo ipc: a server that echoes every call, a one-shot caller, and a
// latency bench, over the library's local IPC.
//   kivo ipc serve NAME                        prints each call it answers
//   kivo ipc call NAME FUNC_ID [TYPE:VALUE...] prints the return code and outputs
//   kivo ipc bench NAME [--size BYTES] [--seconds N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "stop_signals.h"
#include "data_notation.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_data.h"
#include "kivo_ipc.h"

namespace {

// Offers three uses of local IPC: an echo server, a single call and a latency bench. run() picks
// one by the first argument; serve and call get their operands from operands(), while bench reads
// its own options. The server works through callbacks: serve_on_connect() installs the handlers of
// a connection, and these share the output with serve() under out_mu. Both clients connect through
// open_quiet(), whose handlers print nothing, and free their argument chain themselves.
const char kName[] = "ipc";

// Held while a line is written and checked, so that lines from handlers on different threads
// cannot mix.
std::mutex out_mu;

std::string values_text(kivo_handle_t chain) {
  std::string s;
  for (kivo_handle_t v = chain; v != KIVO_INVALID_HANDLE; v = kivo_data_get_next(v))
    s += " " + kivo_tool::format_data_value(v);
  return s;
}

// Echoes the inputs as a cloned chain, separate from args_in, and returns how many there are: a
// call with two values gets 2 back. Without inputs *args_out is left as it was.
int serve_on_call(kivo_handle_t, uint32_t func_id, kivo_handle_t args_in, kivo_handle_t *args_out,
                  void *) {
  {
    std::lock_guard<std::mutex> lock(out_mu);
    fprintf(kivo_tool::out(), "call %u%s\n", func_id, values_text(args_in).c_str());
    kivo_tool::out_ok();
  }
  if (args_out != nullptr && args_in != KIVO_INVALID_HANDLE) *args_out = kivo_data_clone(args_in);
  return (int)(args_in ? kivo_data_count(args_in) : 0);
}
void serve_on_connected(kivo_handle_t, const char *peer, void *) {
  std::lock_guard<std::mutex> lock(out_mu);
  fprintf(kivo_tool::out(), "connected %s\n", peer);
  kivo_tool::out_ok();
}
void serve_on_disconnected(kivo_handle_t, const char *peer, void *) {
  std::lock_guard<std::mutex> lock(out_mu);
  fprintf(kivo_tool::out(), "disconnected %s\n", peer);
  kivo_tool::out_ok();
}
int serve_on_connect(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *cb, void *) {
  cb->on_connected = serve_on_connected;
  cb->on_disconnected = serve_on_disconnected;
  cb->on_call = serve_on_call;
  return 0;
}

void quiet_on_event(kivo_handle_t, const char *, void *) {}
int quiet_on_call(kivo_handle_t, uint32_t, kivo_handle_t, kivo_handle_t *, void *) { return -1; }

int serve(const char *name) {
  // Blocked before kivo_ipc_create(), because a new thread inherits the signal mask of the one
  // that starts it: a stop signal then waits for sigwait() below instead of ending the process.
  sigset_t stop = kivo_tool::block_stop_signals();
  kivo_ipc_server_callbacks_t cb = {serve_on_connect, nullptr};
  kivo_handle_t s = kivo_ipc_create(name, 1024, &cb);
  if (s == KIVO_INVALID_HANDLE)
    return kivo_tool::fail(kName, name, "cannot publish the name (in use?)");
  {
    // The enclosing block ends before sigwait(); a lock still held there would stop the handlers
    // at their first line of output until the server is told to stop.
    std::lock_guard<std::mutex> lock(out_mu);
    fprintf(kivo_tool::out(), "serving %s\n", name);
    kivo_tool::out_ok();
  }
  int sig = 0;
  sigwait(&stop, &sig);
  kivo_ipc_destroy(s);
  return 0;
}

kivo_handle_t open_quiet(const char *name) {
  // Static, so the pointer stays valid after this function returns, for as long as the connection
  // may call back.
  static kivo_ipc_conn_callbacks_t cb = {quiet_on_event, quiet_on_event, quiet_on_call, nullptr};
  // The process id keeps the names of clients running at the same time apart, for example
  // kivo_ipc_4321.
  std::string caller = "kivo_ipc_" + std::to_string(getpid());
  return kivo_ipc_open(name, caller.c_str(), &cb);
}

int call(int argc, char **argv) {
  if (argc < 2) return kivo_tool::usage_error(kName, "call needs NAME FUNC_ID [TYPE:VALUE...]");
  uint32_t func_id;
  if (!kivo_tool::parse_u32(argv[1], &func_id, 0))
    return kivo_tool::usage_error(kName, std::string(argv[1]) + ": not a function id");
  kivo_handle_t in = KIVO_INVALID_HANDLE;
  for (int i = 2; i < argc; ++i) {
    std::string error = "out of memory";
    kivo_handle_t v = kivo_tool::parse_data_arg(argv[i], &error);
    if (v == KIVO_INVALID_HANDLE) {
      kivo_data_free(in);
      return kivo_tool::usage_error(kName, error.c_str());
    }
    if (in == KIVO_INVALID_HANDLE)
      in = v;
    else
      kivo_data_add_tail(in, v);
  }
  kivo_handle_t c = open_quiet(argv[0]);
  if (c == KIVO_INVALID_HANDLE) {
    kivo_data_free(in);
    return kivo_tool::fail(kName, argv[0], "cannot connect (no such server?)");
  }
  int ret = 0;
  kivo_handle_t out = KIVO_INVALID_HANDLE;
  int rc = kivo_ipc_call(c, func_id, in, &ret, &out);
  kivo_data_free(in);
  kivo_ipc_destroy(c);
  if (rc != 0) {
    kivo_data_free(out);
    return kivo_tool::fail(kName, argv[0], "call failed with " + std::to_string(rc));
  }
  if (kivo_tool::json_mode()) {
    // The values in the notation of "kivo data", as the plain lines show them.
    kivo_tool::Json j(kivo_tool::out());
    j.begin_object().field("ret", ret).key("values").begin_array();
    for (kivo_handle_t v = out; v != KIVO_INVALID_HANDLE; v = kivo_data_get_next(v))
      j.value(kivo_tool::format_data_value(v));
    j.end_array().end_object();
    kivo_data_free(out);
    return 0;
  }
  fprintf(kivo_tool::out(), "ret %d\n", ret);
  for (kivo_handle_t v = out; v != KIVO_INVALID_HANDLE; v = kivo_data_get_next(v))
    fprintf(kivo_tool::out(), "%s\n", kivo_tool::format_data_value(v).c_str());
  kivo_data_free(out);
  return 0;
}

int bench(int argc, char **argv) {
  uint32_t size = 0, seconds = 3;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--size") || args.is("--seconds")) {
      bool is_size = args.is("--size");
      const char *v = args.value();
      if (v == nullptr) return args.error();
      if (!kivo_tool::parse_u32(v, is_size ? &size : &seconds, 0)) return args.bad_value("a count");
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  if (args.operands().size() > 1) return kivo_tool::usage_error(kName, "bench takes one NAME");
  const char *name = args.operands().empty() ? nullptr : args.operands()[0];
  if (name == nullptr) return kivo_tool::usage_error(kName, "bench needs NAME");
  if (seconds == 0) seconds = 1;
  kivo_handle_t c = open_quiet(name);
  if (c == KIVO_INVALID_HANDLE)
    return kivo_tool::fail(kName, name, "cannot connect (no such server?)");
  kivo_handle_t in = KIVO_INVALID_HANDLE;
  if (size > 0) {
    std::string payload(size, 'b');
    uint32_t len = size + 1;
    in = kivo_data_alloc(KIVO_DATA_TYPE_STRING, payload.c_str(), &len);
  }
  std::vector<double> lat;
  auto t_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto t_start = std::chrono::steady_clock::now();
  int failed = 0;
  while (std::chrono::steady_clock::now() < t_end) {
    auto t0 = std::chrono::steady_clock::now();
    int ret = 0;
    if (kivo_ipc_call(c, 1, in, &ret, nullptr) != 0) ++failed;
    lat.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (failed > 10) break;
  }
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
  kivo_data_free(in);
  kivo_ipc_destroy(c);
  if (failed > 0 || lat.empty()) return kivo_tool::fail(kName, name, "calls failed");
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, (size_t)(p * lat.size()))]; };
  if (kivo_tool::json_mode()) {
    kivo_tool::Json(kivo_tool::out())
        .begin_object()
        .field("calls", lat.size())
        .field("size", size)
        .field("seconds", total)
        .field("calls_per_second", lat.size() / total)
        .key("latency_us")
        .begin_object()
        .field("p50", pct(0.5))
        .field("p90", pct(0.9))
        .field("p99", pct(0.99))
        .field("max", lat.back())
        .end_object()
        .end_object();
    return 0;
  }
  fprintf(kivo_tool::out(), "calls %zu size %u seconds %.2f calls/s %.0f\n", lat.size(), size,
          total, lat.size() / total);
  fprintf(kivo_tool::out(), "latency us p50 %.1f p90 %.1f p99 %.1f max %.1f\n", pct(0.5), pct(0.9),
          pct(0.99), lat.back());
  return 0;
}

// The operands of serve and call, after the tool-wide options; unknown
// options are usage errors and "--" ends them.
int operands(int argc, char **argv, std::vector<char *> *out) {
  kivo_tool::ArgReader args(kName, argc, argv);
  if (args.next()) return args.error();
  if (args.failed()) return args.status();
  *out = args.operands();
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 2) return kivo_tool::usage_error(kName, "expected \"serve\", \"call\" or \"bench\"");
  std::string sub = argv[1];
  if (sub == "bench") return bench(argc - 1, argv + 1);
  std::vector<char *> ops;
  if (sub == "serve" || sub == "call") {
    if (int rc = operands(argc - 1, argv + 1, &ops)) return rc;
  }
  if (sub == "serve") {
    if (kivo_tool::json_mode())
      return kivo_tool::usage_error(kName, "--json is an option of call and bench");
    if (ops.size() != 1) return kivo_tool::usage_error(kName, "serve needs one NAME");
    return serve(ops[0]);
  }
  if (sub == "call") return call((int)ops.size(), ops.data());
  return kivo_tool::usage_error(kName, "expected \"serve\", \"call\" or \"bench\"");
}

}  // namespace

KIVO_TOOL_COMMAND(
    kName,
    "serve NAME | call NAME FUNC_ID [TYPE:VALUE...] | bench NAME [--size BYTES] [--seconds N]",
    "local IPC: echo server, one call, call latency", run, true);
