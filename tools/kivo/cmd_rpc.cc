// kivo rpc: an RPC server that answers pings and receives files, a client
// that measures round trips through it (minimum, median, 99th percentile,
// maximum), and one that sends a file to it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "stop_signals.h"
#include "tls_options.h"

namespace {

// Works in one of three modes. run() parses the options into an Options and turns down those that
// do not belong to the chosen mode before the mode starts. serve() registers callbacks, starts the
// server's loop and sleeps until a stop signal, while the callbacks answer messages and place
// files. ping() and send_file() both go through connect_client(), which gives them a connected
// endpoint they must destroy. send_file() then blocks on a Transfer that on_send_progress() fills
// in. Lines written by the server's callbacks go out under g_out_lock, as several endpoint threads
// may report at once.
const char kName[] = "rpc";
// The message id the server answers: the payload comes back unchanged.
constexpr uint32_t kPingId = 1000;
// Both ends must agree on this number: ping() sends the payload under it, on_msg() looks it up and
// answers under it. With different values the server finds nothing to copy, and ping() reports a
// wrong answer for any size above 0.
constexpr uint16_t kPayloadElement = 1;

// args holds the operands after the mode word. A null files means serve() takes no files, and a
// start of 0 cannot be told from --start not being given.
struct Options {
  kivo_tool::TlsOptions t;
  uint32_t count = 10, size = 64, start = 0;
  const char *files = nullptr;
  std::vector<const char *> args;
};

std::mutex g_out_lock;
void say(const char *what, kivo_handle_t ep) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  const char *peer = kivo_rpc_get_peer_name(ep);
  fprintf(kivo_tool::out(), "%s %s\n", what, peer != nullptr ? peer : "?");
  kivo_tool::out_ok();
}

// Returns -1 for any other message id. A ping without the payload element still returns 0 and
// leaves the response as it is; ping() accepts that for size 0, where it goes by the return code
// alone.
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
  // Written before the endpoint's loop starts, so this line comes ahead of whatever its thread
  // reports.
  say("connect", ep);
  // Without its thread nobody would read the peer: the library drops it
  // and reports the disconnect, which ends the endpoint.
  if (kivo_rpc_loop_start(ep) != 0) say("no thread for", ep);
}

void on_disconnect(kivo_handle_t ep, void *) {
  // The peer's name is read through ep, so this has to come before ep is destroyed.
  say("disconnect", ep);
  // The endpoint's own thread is the one that reports; it ends with it.
  kivo_rpc_destroy(ep);
}

// Files arrive into one directory: a sender's name is a plain name in it,
// never a path of its own (the library opens it without following a link).
std::string g_files_dir;

// Returns -1 to refuse the file, or 0 with *path set to where it goes. With --files /srv/in, the
// name "a.bin" becomes "/srv/in/a.bin", while "../a.bin" is refused for its slash. *path points
// into a string that the next call on the same thread overwrites.
int on_file_begin(const char *name, uint32_t size, char **path, void *) {
  std::string n = name;
  // "." and ".." contain no slash but name directories, and an empty name would leave just the
  // directory itself, so the slash test alone is not enough.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) {
    std::lock_guard<std::mutex> lock(g_out_lock);
    fprintf(stderr, "kivo rpc: %s: refused: not a plain file name\n", name);
    return -1;
  }
  // Each endpoint's thread has its own; the library copies it at once.
  thread_local std::string where;
  where = g_files_dir + "/" + n;
  *path = where.data();
  std::lock_guard<std::mutex> lock(g_out_lock);
  fprintf(kivo_tool::out(), "receiving %s (%u bytes)\n", where.c_str(), size);
  kivo_tool::out_ok();
  return 0;
}

// Receives neither a name nor an endpoint, so the line cannot say which file it was.
void on_file_end(void *) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  fprintf(kivo_tool::out(), "received a file, MD5 checked\n");
  kivo_tool::out_ok();
}

// The server's own callback set holds nothing but this function. It fills in the set of each new
// peer, so the handlers below get the peer's endpoint.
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
  // A single operand is a NAME and goes to the library with a null port.
  const char *port = o.args.size() == 2 ? o.args[1] : nullptr;
  if (o.files != nullptr) {
    struct stat st;
    if (stat(o.files, &st) != 0) return kivo_tool::fail_errno(kName, o.files);
    if (!S_ISDIR(st.st_mode)) return kivo_tool::fail(kName, o.files, "not a directory");
  }
  // Built with or without --tls; o.t.tls decides below whether its address or null is passed on.
  tlsu_secret_t s = o.t.secret();
  // Must come before the library starts threads: a new thread inherits the signal mask, so a stop
  // signal stays pending for sigwait() below instead of ending the process in some other thread.
  sigset_t stop = kivo_tool::block_stop_signals();
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_peer_connecting = on_peer_connecting;
  kivo_handle_t svr = KIVO_INVALID_HANDLE;
  if (kivo_rpc_server_create(o.t.tls ? &s : nullptr, o.args[0], port, 500, 128, &cb, nullptr,
                             &svr) != 0) {
    return kivo_tool::fail(kName, o.args[0], "cannot listen (-v shows why)");
  }
  // Set before the loop starts: g_files_dir has no lock, which works because endpoint threads only
  // read it and it no longer changes once they run.
  if (o.files != nullptr) {
    g_files_dir = o.files;
    kivo_rpc_file_recv_callback_set(svr, on_file_begin, nullptr, on_file_end, nullptr);
  }
  {
    // The loop's callbacks write to the same stream.
    std::lock_guard<std::mutex> lock(g_out_lock);
    fprintf(kivo_tool::out(), "listening on %s%s\n", kivo_rpc_get_name(svr),
            o.t.tls ? " (TLS)" : "");
    kivo_tool::out_ok();
  }
  kivo_rpc_loop_start(svr);
  int sig = 0;
  // This thread has nothing more to do until a stop signal arrives. Being stopped that way is the
  // normal end, hence the status 0.
  sigwait(&stop, &sig);
  kivo_rpc_destroy(svr);
  return 0;
}

// A connected client endpoint with its loop running, or the exit status.
int connect_client(const Options &o, const char *addr, const char *port, kivo_handle_t *cli) {
  tlsu_secret_t s = o.t.secret(addr);
  // Success here does not mean connected. A server that cannot be reached shows up only in the
  // wait below.
  if (kivo_rpc_client_create(o.t.tls ? &s : nullptr, nullptr, nullptr, addr, port, 5000, nullptr,
                             nullptr, cli) != 0) {
    return kivo_tool::fail(kName, addr, "bad address (-v shows why)");
  }
  kivo_rpc_loop_start(*cli);
  // Checks every 5 ms for at most 10 seconds. The steady clock keeps the limit right when the
  // system time is changed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!kivo_rpc_is_connected(*cli) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!kivo_rpc_is_connected(*cli)) {
    // On failure the endpoint is destroyed here, so callers just return the status; after a 0 it
    // is theirs to destroy.
    kivo_rpc_destroy(*cli);
    return kivo_tool::fail(kName, addr, "cannot connect");
  }
  return 0;
}

int ping(const Options &o) {
  if (o.args.empty() || o.args.size() > 2)
    return kivo_tool::usage_error(kName, "ping needs ADDRESS PORT or NAME");
  const char *port = o.args.size() == 2 ? o.args[1] : nullptr;
  kivo_handle_t cli = KIVO_INVALID_HANDLE;
  if (int rc = connect_client(o, o.args[0], port, &cli)) return rc;
  std::string payload(o.size, 'p');
  std::vector<double> us;
  int status = 0;
  for (uint32_t i = 0; i < o.count; ++i) {
    kivo_rpc_msg_t *rsp = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = kivo_rpc_msg_send_single(cli, i + 1, kPingId, kPayloadElement, MSG_ELM_TYPE_STRING,
                                          payload.data(), o.size, &rsp, 5000);
    // Taken before the answer is examined, so the comparison does not count towards the round
    // trip.
    auto t1 = std::chrono::steady_clock::now();
    uint32_t got = 0;
    void *p = nullptr;
    // The lengths are compared before memcmp(), which therefore stays within both buffers.
    bool same =
        rc == 0 && (o.size == 0 || (rsp != nullptr &&
                                    kivo_rpc_msg_get_element_ptr(
                                        rsp, kPayloadElement, MSG_ELM_TYPE_STRING, &p, &got) == 0 &&
                                    got == o.size && memcmp(p, payload.data(), got) == 0));
    // p was obtained from rsp, so the release has to wait until the comparison is done; it also
    // runs when the answer was wrong.
    kivo_rpc_msg_release(rsp);
    // Stops at the first bad round. The rounds before it are still summed up below, while the exit
    // status reports the failure.
    if (!same) {
      status = kivo_tool::fail(kName, o.args[0],
                               rc < 0 ? "no answer (time-out or disconnected)" : "wrong answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Empty when the very first round failed; front(), back() and at() need at least one value.
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    // Picks a measured value by rounding the position down, without interpolating. With 10 round
    // trips, at(0.5) takes index 4 (from 4.5) and at(0.99) index 8 (from 8.91), so p99 is then the
    // second largest, not the maximum.
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * (us.size() - 1)))]; };
    if (kivo_tool::json_mode()) {
      kivo_tool::Json(kivo_tool::out())
          .begin_object()
          .field("round_trips", us.size())
          .field("size", o.size)
          .field("min_us", us.front())
          .field("median_us", at(0.5))
          .field("p99_us", at(0.99))
          .field("max_us", us.back())
          .end_object();
    } else {
      fprintf(kivo_tool::out(),
              "%zu round trips of %u bytes: min %.1f us, median %.1f us, p99 %.1f us, max %.1f "
              "us\n",
              us.size(), o.size, us.front(), at(0.5), at(0.99), us.back());
    }
  }
  kivo_rpc_destroy(cli);
  return status;
}

// The outcome of a transfer as its progress callback reports it: after each
// block, then the final call with the outcome. Only the last block and the
// final call of a transfer that succeeded report 100 without an error, so
// the final call is the first error or the second such 100.
struct Transfer {
  // Guards the fields below while the transfer runs. bar is the exception: send_file() sets it
  // before the transfer begins.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, bar = false;
  int hundreds = 0;
  uint32_t percent = 0;
  std::string error;
};

// For blocks reported as 50 and 100 followed by a final 100, hundreds goes 0, 1, 2 and the third
// call sets done. An error sets it at once, whatever the percentage.
void on_send_progress(kivo_rpc_file_send_t *, uint32_t percent, const char *error, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::lock_guard<std::mutex> lock(t->mu);
  t->percent = percent;
  // Copied into a string because send_file() reads it long after this call has returned.
  if (error != nullptr) t->error = error;
  if (error == nullptr && percent >= 100) t->hundreds++;
  if (t->bar) {
    uint32_t p = percent > 100 ? 100 : percent;
    // The bar is 40 characters wide: 50% gives 20 marks and 20 blanks. The clamp above keeps 40 -
    // fill from going negative.
    int fill = static_cast<int>(p * 40 / 100);
    fprintf(stderr, "\r[%.*s%*s] %3u%%", fill, "########################################",
            40 - fill, "", p);
    fflush(stderr);
  }
  // Notifying with mu held keeps send_file() from getting past its wait before notify_all() has
  // returned.
  if (error != nullptr || t->hundreds >= 2) {
    t->done = true;
    t->cv.notify_all();
  }
}

// Accepts plain digits without a range check: "80" passes; "", "-1" and "80a" do not.
bool is_number(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// send-file ADDRESS PORT FILE [DEST] or NAME FILE [DEST]: with three
// operands a number in the second place is a port.
int send_file(const Options &o) {
  size_t n = o.args.size();
  if (n < 2 || n > 4)
    return kivo_tool::usage_error(kName, "send-file needs ADDRESS PORT or NAME, then FILE [DEST]");
  // "host 7000 a.bin" has a port, "box a.bin b.bin" has none. A FILE whose name is all digits is
  // taken for a port when a third operand follows.
  bool has_port = n == 4 || (n == 3 && is_number(o.args[1]));
  const char *addr = o.args[0];
  const char *port = has_port ? o.args[1] : nullptr;
  size_t at = has_port ? 2 : 1;
  if (at >= n) return kivo_tool::usage_error(kName, "send-file needs a FILE");
  const char *file = o.args[at];
  std::string dest = at + 1 < n ? o.args[at + 1] : file;
  // Without DEST the last part of the path is used: "logs/a.txt" is sent as "a.txt". A path ending
  // in a slash leaves nothing and is rejected below. A DEST given by the user is not cut.
  if (at + 1 >= n) {
    size_t slash = dest.rfind('/');
    if (slash != std::string::npos) dest = dest.substr(slash + 1);
  }
  if (dest.empty()) return kivo_tool::usage_error(kName, "an empty DEST");
  struct stat st;
  if (stat(file, &st) != 0) return kivo_tool::fail_errno(kName, file);
  if (!S_ISREG(st.st_mode)) return kivo_tool::fail(kName, file, "not a regular file");
  // Start positions and the size told to on_file_begin() are 32 bits wide; 4294967295 bytes is the
  // largest size let through.
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
    return kivo_tool::fail(kName, file, "4 GiB or more cannot be sent");
  // Tested before --start, since the default start of 0 would otherwise fail the next test with a
  // misleading message.
  if (st.st_size == 0) return kivo_tool::fail(kName, file, "an empty file has nothing to send");
  if (o.start >= st.st_size) return kivo_tool::fail(kName, file, "--start is not below its size");
  kivo_handle_t cli = KIVO_INVALID_HANDLE;
  if (int rc = connect_client(o, addr, port, &cli)) return rc;
  Transfer t;
  // Must be set before the transfer begins, because the callback reads it.
  t.bar = isatty(STDERR_FILENO) != 0;
  auto t0 = std::chrono::steady_clock::now();
  kivo_rpc_file_send_t *fs =
      kivo_rpc_file_send_begin(cli, file, dest.c_str(), o.start, 30000, on_send_progress, &t);
  if (fs == nullptr) {
    kivo_rpc_destroy(cli);
    return kivo_tool::fail(kName, file, "cannot start the transfer (-v shows why)");
  }
  {
    std::unique_lock<std::mutex> lock(t.mu);
    // The predicate covers a transfer that finished before this line was reached, as well as
    // spurious wake-ups.
    t.cv.wait(lock, [&] { return t.done; });
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The transfer is ended before the endpoint it uses. t.error is read without the lock only after
  // both are gone.
  kivo_rpc_file_send_end(fs);
  kivo_rpc_destroy(cli);
  // The bar redraws one line with carriage returns; this moves off it before any message.
  if (t.bar) fputc('\n', stderr);
  if (!t.error.empty()) return kivo_tool::fail(kName, file, t.error);
  // Counts what was sent, not the file's size: 1000 bytes with --start 400 give 600.
  double bytes = static_cast<double>(st.st_size - o.start);
  fprintf(kivo_tool::out(), "sent %s as %s: %.0f bytes in %.3f s (%.1f MB/s), MD5 checked\n", file,
          dest.c_str(), bytes, secs, secs > 0 ? bytes / secs / 1e6 : 0.0);
  return 0;
}

int run(int argc, char **argv) {
  Options o;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    int rc;
    if (o.t.take(args, argc, argv, &rc)) {
      if (rc != 0) return rc;
    } else if (args.is("--files")) {
      if ((o.files = args.value()) == nullptr) return args.error();
    } else if (args.is("--start")) {
      const char *v = args.value();
      if (v == nullptr) return args.error();
      if (!kivo_tool::parse_u32(v, &o.start)) return args.bad_value("a byte position");
    } else if (args.is("-n") || args.is("--size")) {
      bool count = args.is("-n");
      const char *v = args.value();
      if (v == nullptr) return args.error();
      // A size of 0 is a valid ping, but a count of 0 would measure nothing. The size limit is
      // half the library's largest frame.
      if (!kivo_tool::parse_u32(v, count ? &o.count : &o.size) || (count && o.count == 0) ||
          o.size > KIVO_RPC_MAX_FRAME_SIZE / 2)
        return args.bad_value("a whole number in range");
    } else {
      return args.error();
    }
  }
  // next() also ends the loop on an error, so that has to be told apart from the end of the
  // arguments.
  if (args.failed()) return args.status();
  const auto &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "expected serve, ping or send-file");
  std::string mode = ops[0];
  if (mode != "serve" && mode != "ping" && mode != "send-file")
    return kivo_tool::usage_error(kName, mode + ": unknown mode (serve, ping or send-file)");
  if (o.files != nullptr && mode != "serve")
    return kivo_tool::usage_error(kName, "--files is an option of serve");
  if (o.start != 0 && mode != "send-file")
    return kivo_tool::usage_error(kName, "--start is an option of send-file");
  o.args.assign(ops.begin() + 1, ops.end());
  if (kivo_tool::json_mode() && mode != "ping")
    return kivo_tool::usage_error(kName, "--json is an option of ping");
  // Can be judged only after the loop, since --tls may follow the options that need it.
  if (o.t.stray()) return kivo_tool::usage_error(kName, "--ca, --name and --insecure need --tls");
  if (o.t.tls && o.t.insecure) fprintf(stderr, "kivo rpc: warning: TLS verification is off\n");
  if (mode == "send-file") return send_file(o);
  return mode == "serve" ? serve(o) : ping(o);
}

}  // namespace

// run() does not read this text, so a new option has to be added here as well.
KIVO_TOOL_COMMAND("rpc",
                  "serve [--tls CERT KEY [--ca CA]] [--files DIR] ADDRESS PORT|NAME\n"
                  "       kivo rpc ping [--tls [--ca CA] [--name HOST] [--insecure]] [-n COUNT] "
                  "[--size BYTES] ADDRESS PORT|NAME\n"
                  "       kivo rpc send-file [--tls [--ca CA] [--name HOST] [--insecure]] "
                  "[--start BYTES] ADDRESS PORT|NAME FILE [DEST]",
                  "an RPC server answering pings and receiving files into DIR (serve), "
                  "round-trip times through one (ping: min, median, p99, max), or a file sent "
                  "to one with its MD5 checked (send-file; DEST is a plain name)",
                  run, true);
