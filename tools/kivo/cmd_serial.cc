// kivo serial: a small terminal on a serial port (standard input to the port,
// the port to standard output) and a listing of the serial devices here.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_serial.h"
#include "kivo_systick.h"

namespace {

const char kName[] = "serial";

// Data goes out at once: this is an interactive terminal.
bool emit(const uint8_t *p, size_t n) {
  FILE *o = kivo_tool::out();
  return fwrite(p, 1, n, o) == n && kivo_tool::out_ok();
}

// Moves every byte the port holds now to standard output; false when the
// port failed (-1 from the read: a hang-up or a vanished device).
bool pump_port(kivo_handle_t port, bool *got_any, bool *out_ok) {
  uint8_t buf[64];
  for (;;) {
    uint32_t n = 0;
    int32_t rc = kivo_serial_read(port, buf, sizeof(buf), &n);
    if (rc < 0) return false;
    if (n > 0) {
      *got_any = true;
      if (!emit(buf, n)) *out_ok = false;
    }
    if (rc == 0 && n == 0) return true;
  }
}

int open_terminal(const char *device, uint32_t baud, bool echo, uint32_t linger_ms) {
  kivo_handle_t port = kivo_serial_open(device, baud, 8, 1, KIVO_SERIAL_PARITY_NONE);
  if (port == KIVO_INVALID_HANDLE) {
    return kivo_tool::fail(kName, device,
                           "cannot open the port (in use, missing or not a terminal; -v "
                           "shows why)");
  }
  int status = 0;
  bool input_open = true, out_ok = true;
  uint32_t quiet_since = kivo_systick_get();
  for (;;) {
    bool got = false;
    if (!pump_port(port, &got, &out_ok)) {
      status = kivo_tool::fail(kName, device, "the port hung up");
      break;
    }
    if (!out_ok) break;  // main reports the failed output
    if (got) quiet_since = kivo_systick_get();
    if (!input_open) {
      // After the end of input, wait for the answer until the line is quiet.
      if (kivo_systick_elapsed(quiet_since) >= linger_ms) break;
      kivo_systick_sleep(5);
      continue;
    }
    struct pollfd in = {0, POLLIN, 0};
    if (poll(&in, 1, 5) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = read(0, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open = false;
      kivo_serial_flush(port);
      quiet_since = kivo_systick_get();
      continue;
    }
    if (kivo_serial_write(port, buf, static_cast<uint32_t>(n)) != 0) {
      status = kivo_tool::fail(kName, device, "write failed");
      break;
    }
    if (echo && !emit(buf, static_cast<size_t>(n))) out_ok = false;
  }
  kivo_serial_close(port);
  return status;
}

// Serial devices of this machine: the stable by-id names with the device
// each names, then the terminal devices that have a driver behind them.
int list_ports() {
  const char *by_id = "/dev/serial/by-id";
  bool json = kivo_tool::json_mode();
  kivo_tool::Json j(kivo_tool::out());
  if (json) j.begin_object().key("by_id").begin_array();
  if (DIR *d = opendir(by_id)) {
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
      char dev[300];
      if (kivo_serial_get_tty_name_by_id(n.c_str(), dev, sizeof(dev)) != 0) continue;
      if (json)
        j.begin_object()
            .field("device", dev)
            .field("link", std::string(by_id) + "/" + n)
            .end_object();
      else
        fprintf(kivo_tool::out(), "%s\t%s/%s\n", dev, by_id, n.c_str());
    }
  }
  std::vector<std::string> ttys;
  if (DIR *d = opendir("/sys/class/tty")) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      bool usb =
          n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0 || n.rfind("ttyAMA", 0) == 0;
      bool uart = n.rfind("ttyS", 0) == 0;
      if (!usb && !uart) continue;
      if (uart) {
        // Legacy UART slots without hardware report type 0.
        FILE *f = fopen(("/sys/class/tty/" + n + "/type").c_str(), "r");
        int type = 0;
        if (f != nullptr) {
          if (fscanf(f, "%d", &type) != 1) type = 0;
          fclose(f);
        }
        if (type == 0) continue;
      }
      ttys.push_back("/dev/" + n);
    }
    closedir(d);
  }
  std::sort(ttys.begin(), ttys.end());
  if (json) {
    j.end_array().key("devices").begin_array();
    for (const auto &t : ttys) j.value(t);
    j.end_array().end_object();
    return 0;
  }
  for (const auto &t : ttys) fprintf(kivo_tool::out(), "%s\n", t.c_str());
  return 0;
}

int run(int argc, char **argv) {
  uint32_t baud = 115200, linger = 500;
  bool echo = false;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--baud") || args.is("--linger")) {
      const char *v = args.value();
      if (v == nullptr) return args.error();
      if (!kivo_tool::parse_u32(v, args.is("--baud") ? &baud : &linger))
        return args.bad_value("a whole number");
    } else if (args.is("--echo")) {
      echo = true;
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "expected 'open DEV' or 'ls'");
  if (strcmp(ops[0], "ls") == 0) {
    if (ops.size() != 1) return kivo_tool::usage_error(kName, "ls takes no arguments");
    return list_ports();
  }
  if (kivo_tool::json_mode()) return kivo_tool::usage_error(kName, "--json is an option of ls");
  if (strcmp(ops[0], "open") != 0) {
    return kivo_tool::usage_error(kName, std::string("unknown subcommand '") + ops[0] + "'");
  }
  if (ops.size() != 2) return kivo_tool::usage_error(kName, "open takes one DEV");
  return open_terminal(ops[1], baud, echo, linger);
}

}  // namespace

KIVO_TOOL_COMMAND("serial", "open DEV [--baud N] [--echo] [--linger MS] | ls",
                  "a terminal on a serial port (standard input to the port, the port to "
                  "standard output; --echo also shows what is sent, --linger waits for the "
                  "answer after the end of input, default 500 ms), or the serial devices here",
                  run, true);
