// kivo pipe: the two sides of a named pipe.
//   kivo pipe serve NAME       prints each message and answers with it
//   kivo pipe send NAME TEXT   sends TEXT and prints the answer
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "command.h"
#include "stop_signals.h"
#include "kivo.h"
#include "kivo_pipe.h"
#include "kivo_systick.h"

namespace {

// Runs either end of an echo over a named pipe. serve creates the pipe and polls it, printing what
// it reads and writing it back, until a stop signal arrives or the output fails. send_text opens
// the pipe, sends its text and gathers the answer. Both send through write_all, which retries
// failed writes up to a time limit.
const char kName[] = "pipe";

// Writes all of `s`, waiting while the peer is not there or the FIFO is full.
bool write_all(kivo_handle_t p, const std::string &s, uint32_t timeout_ms) {
  size_t done = 0;
  // The limit covers the whole text and is not restarted by progress. It is tested only after a
  // failed write.
  uint32_t t0 = kivo_systick_get();
  while (done < s.size()) {
    uint32_t n = 0;
    if (kivo_pipe_write(p, s.data() + done, (uint32_t)(s.size() - done), &n) == 0) {
      done += n;
      continue;
    }
    if (kivo_systick_elapsed(t0) > timeout_ms) return false;
    kivo_systick_sleep(2);
  }
  return true;
}

int serve(const char *name) {
  // Blocked before the pipe exists, so a later stop signal stays pending until sigtimedwait takes
  // it, and kivo_pipe_destroy still runs.
  sigset_t stop = kivo_tool::block_stop_signals();
  kivo_handle_t p = kivo_pipe_create(name);
  if (p == KIVO_INVALID_HANDLE) return kivo_tool::fail(kName, name, "cannot create the pipe");
  fprintf(kivo_tool::out(), "serving %s\n", name);
  kivo_tool::out_ok();
  timespec tick = {0, 5 * 1000 * 1000};
  for (;;) {
    // Waits up to 5 ms for a signal, which also paces the polling when there is nothing to read.
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    char buf[4096];
    uint32_t n = 0;
    if (kivo_pipe_read(p, buf, sizeof(buf), &n) != 0) continue;
    std::string msg(buf, n);
    fprintf(kivo_tool::out(), "%s\n", msg.c_str());
    if (!kivo_tool::out_ok()) break;
    // The result is ignored: if the echo cannot be written within about 2 s, the server gives up
    // on it and goes on to the next message.
    write_all(p, msg, 2000);
  }
  kivo_pipe_destroy(p);
  return 0;
}

int send_text(const char *name, const std::string &text) {
  if (text.empty()) return kivo_tool::usage_error(kName, "send needs a non-empty TEXT");
  kivo_handle_t p = kivo_pipe_open(name);
  if (p == KIVO_INVALID_HANDLE) return kivo_tool::fail(kName, name, "cannot open the pipe");
  if (!write_all(p, text, 5000)) {
    kivo_pipe_destroy(p);
    return kivo_tool::fail(kName, name, "nobody reads");
  }
  std::string answer;
  uint32_t t0 = kivo_systick_get();
  // The answer is an echo, so its length is known: "hello" waits for 5 bytes, over as many reads
  // as it takes. After 5 s whatever has arrived is printed, and only an empty answer is an error.
  while (answer.size() < text.size() && kivo_systick_elapsed(t0) < 5000) {
    char buf[4096];
    uint32_t n = 0;
    if (kivo_pipe_read(p, buf, sizeof(buf), &n) == 0)
      answer.append(buf, n);
    else
      kivo_systick_sleep(2);
  }
  kivo_pipe_destroy(p);
  if (answer.empty()) return kivo_tool::fail(kName, name, "no answer");
  fprintf(kivo_tool::out(), "%s\n", answer.c_str());
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 2) return kivo_tool::usage_error(kName, "expected \"serve\" or \"send\"");
  std::string sub = argv[1];
  // Shifted by one so that the subcommand is left out of the operands and NAME becomes ops[0].
  kivo_tool::ArgReader args(kName, argc - 1, argv + 1);
  if (args.next()) return args.error();
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (sub == "serve") {
    if (ops.size() != 1) return kivo_tool::usage_error(kName, "serve needs one NAME");
    return serve(ops[0]);
  }
  if (sub == "send") {
    if (ops.size() != 2) return kivo_tool::usage_error(kName, "send needs NAME TEXT");
    return send_text(ops[0], ops[1]);
  }
  return kivo_tool::usage_error(kName, "expected \"serve\" or \"send\"");
}

}  // namespace

KIVO_TOOL_COMMAND(kName, "serve NAME | send NAME TEXT", "named pipes: echo side and sender", run);
