// kivo rpc: an RPC server that answers pings, and a client that measures
// round trips through it (minimum, median, 99th percentile, maximum).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tlsutil/tls_util.h"
#include "command.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "stop_signals.h"

namespace {

const char kName[] = "rpc";
// The message id the server answers: the payload comes back unchanged.
constexpr uint32_t kPingId = 1000;
constexpr uint16_t kPayloadElement = 1;

struct Options {
  bool tls = false, insecure = false;
  const char *cert = nullptr, *key = nullptr, *ca = nullptr, *name = nullptr;
  uint32_t count = 10, size = 64;
  std::vector<const char *> args;
};

tlsu_secret_t secret_of(const Options &o) {
  tlsu_secret_t s{};
  s.cert_file = o.cert;
  s.key_file = o.key;
  s.ca_file = o.ca;
  s.peer_name = o.name;
  s.verify_mode = o.insecure ? TLSU_VERIFY_NONE : TLSU_VERIFY_PEER;
  return s;
}

std::mutex g_out_lock;
void say(const char *what, kivo_handle_t ep) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  const char *peer = kivo_rpc_get_peer_name(ep);
  fprintf(kivo_tool::out(), "%s %s\n", what, peer != nullptr ? peer : "?");
  kivo_tool::out_ok();
}

int on_msg(kivo_handle_t, uint32_t, uint32_t msg_id, kivo_rpc_msg_t *req, kivo_rpc_msg_t *rsp,
           void *) {
  if (msg_id != kPingId) return -1;
  void *p = nullptr;
  uint32_t len = 0;
  if (rsp != nullptr && req != nullptr &&
      kivo_rpc_msg_get_element_ptr(req, kPayloadElement, MSG_ELM_TYPE_STRING, &p, &len) == 0) {
    kivo_rpc_msg_write_element_value(rsp, kPayloadElement, MSG_ELM_TYPE_STRING, p, len);
  }
  return 0;
}

void on_connect(kivo_handle_t ep, void *) {
  say("connect", ep);
  kivo_rpc_loop_start(ep);
}

void on_disconnect(kivo_handle_t ep, void *) {
  say("disconnect", ep);
  // The endpoint's own thread is the one that reports; it ends with it.
  kivo_rpc_destroy(ep);
}

int on_peer_connecting(kivo_handle_t, void *, const char *, kivo_handle_t, KIVO_RPC_CALLBACK *cb,
                       void **) {
  cb->on_msg = on_msg;
  cb->on_connect = on_connect;
  cb->on_disconnect = on_disconnect;
  return 0;
}

int serve(const Options &o) {
  if (o.args.empty() || o.args.size() > 2)
    return kivo_tool::usage_error(kName, "serve needs ADDRESS PORT or NAME");
  const char *port = o.args.size() == 2 ? o.args[1] : nullptr;
  tlsu_secret_t s = secret_of(o);
  sigset_t stop = kivo_tool::block_stop_signals();
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_peer_connecting = on_peer_connecting;
  kivo_handle_t svr = KIVO_INVALID_HANDLE;
  if (kivo_rpc_server_create(o.tls ? &s : nullptr, o.args[0], port, 500, 128, &cb, nullptr, &svr) !=
      0) {
    return kivo_tool::fail(kName, o.args[0], "cannot listen (-v shows why)");
  }
  {
    // The loop's callbacks write to the same stream.
    std::lock_guard<std::mutex> lock(g_out_lock);
    fprintf(kivo_tool::out(), "listening on %s%s\n", kivo_rpc_get_name(svr), o.tls ? " (TLS)" : "");
    kivo_tool::out_ok();
  }
  kivo_rpc_loop_start(svr);
  int sig = 0;
  sigwait(&stop, &sig);
  kivo_rpc_destroy(svr);
  return 0;
}

int ping(const Options &o) {
  if (o.args.empty() || o.args.size() > 2)
    return kivo_tool::usage_error(kName, "ping needs ADDRESS PORT or NAME");
  const char *port = o.args.size() == 2 ? o.args[1] : nullptr;
  tlsu_secret_t s = secret_of(o);
  kivo_handle_t cli = KIVO_INVALID_HANDLE;
  if (kivo_rpc_client_create(o.tls ? &s : nullptr, nullptr, nullptr, o.args[0], port, 5000, nullptr,
                             nullptr, &cli) != 0) {
    return kivo_tool::fail(kName, o.args[0], "bad address (-v shows why)");
  }
  kivo_rpc_loop_start(cli);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!kivo_rpc_is_connected(cli) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!kivo_rpc_is_connected(cli)) {
    kivo_rpc_destroy(cli);
    return kivo_tool::fail(kName, o.args[0], "cannot connect");
  }
  std::string payload(o.size, 'p');
  std::vector<double> us;
  int status = 0;
  for (uint32_t i = 0; i < o.count; ++i) {
    kivo_rpc_msg_t *rsp = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = kivo_rpc_msg_send_single(cli, i + 1, kPingId, kPayloadElement, MSG_ELM_TYPE_STRING,
                                          payload.data(), o.size, &rsp, 5000);
    auto t1 = std::chrono::steady_clock::now();
    uint32_t got = 0;
    void *p = nullptr;
    bool same =
        rc == 0 && (o.size == 0 || (rsp != nullptr &&
                                    kivo_rpc_msg_get_element_ptr(
                                        rsp, kPayloadElement, MSG_ELM_TYPE_STRING, &p, &got) == 0 &&
                                    got == o.size && memcmp(p, payload.data(), got) == 0));
    kivo_rpc_msg_release(rsp);
    if (!same) {
      status = kivo_tool::fail(kName, o.args[0],
                               rc < 0 ? "no answer (time-out or disconnected)" : "wrong answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * (us.size() - 1)))]; };
    fprintf(kivo_tool::out(),
            "%zu round trips of %u bytes: min %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n",
            us.size(), o.size, us.front(), at(0.5), at(0.99), us.back());
  }
  kivo_rpc_destroy(cli);
  return status;
}

bool parse_u32(const char *s, uint32_t *out) {
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (s[0] == '\0' || s[0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int run(int argc, char **argv) {
  Options o;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--tls")) {
      o.tls = true;
      if (argc > 1 && strcmp(argv[1], "serve") == 0 &&
          ((o.cert = args.value()) == nullptr || (o.key = args.value()) == nullptr))
        return args.error();
    } else if (args.is("--ca")) {
      if ((o.ca = args.value()) == nullptr) return args.error();
    } else if (args.is("--name")) {
      if ((o.name = args.value()) == nullptr) return args.error();
    } else if (args.is("--insecure")) {
      o.insecure = true;
    } else if (args.is("-n") || args.is("--size")) {
      bool count = args.is("-n");
      const char *v = args.value();
      if (v == nullptr) return args.error();
      if (!parse_u32(v, count ? &o.count : &o.size) || (count && o.count == 0) ||
          o.size > KIVO_RPC_MAX_FRAME_SIZE / 2)
        return args.bad_value("a whole number in range");
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  const auto &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "expected serve or ping");
  std::string mode = ops[0];
  if (mode != "serve" && mode != "ping")
    return kivo_tool::usage_error(kName, mode + ": unknown mode (serve or ping)");
  o.args.assign(ops.begin() + 1, ops.end());
  if (!o.tls && (o.ca != nullptr || o.name != nullptr || o.insecure))
    return kivo_tool::usage_error(kName, "--ca, --name and --insecure need --tls");
  if (o.tls && o.insecure) fprintf(stderr, "kivo rpc: warning: TLS verification is off\n");
  return mode == "serve" ? serve(o) : ping(o);
}

}  // namespace

KIVO_TOOL_COMMAND("rpc",
                  "serve [--tls CERT KEY [--ca CA]] ADDRESS PORT|NAME\n"
                  "       kivo rpc ping [--tls [--ca CA] [--name HOST] [--insecure]] [-n COUNT] "
                  "[--size BYTES] ADDRESS PORT|NAME",
                  "an RPC server answering pings (serve), or round-trip times through one "
                  "(ping: min, median, p99, max)",
                  run);
