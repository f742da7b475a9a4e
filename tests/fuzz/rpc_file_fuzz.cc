// File-transfer requests of a peer (begin, block, end) with fuzz-chosen
// elements, answered by an endpoint that receives into a private directory:
// no crash, no leak, nothing written outside the directory.
//
// Input: records of one byte (its low two bits pick id 10, 11 or 12; the
// rest is free), a 16-bit big-endian length and that many element bytes.
// Each record becomes one request frame that waits for a reply.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"

namespace {

std::string g_dir;

int on_begin(const char *name, uint32_t, char **path, void *) {
  if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || strcmp(name, ".") == 0) return -1;
  thread_local std::string where;
  where = g_dir + "/" + name;
  *path = where.data();
  return 0;
}

void put32(std::vector<uint8_t> &f, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
}

void empty_dir() {
  DIR *d = opendir(g_dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      unlink((g_dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    kivo_log_level = KIVO_LOG_LEVEL_FATAL;
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                    "/kivo_rpc_file_fuzz_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) return false;
    g_dir = t;
    atexit([] {
      empty_dir();
      rmdir(g_dir.c_str());
    });
    return kivo_init();
  }();
  if (!started || size > (1u << 20)) return 0;
  kivo_handle_t ep = KIVO_INVALID_HANDLE;
  // Never connected: the replies fail to send, which the handlers survive.
  if (kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", "1", 10, nullptr, nullptr,
                             &ep) != 0)
    return 0;
  kivo_rpc_file_recv_callback_set(ep, on_begin, nullptr, nullptr, nullptr);
  uint32_t seq = 0;
  for (size_t i = 0; i + 3 <= size;) {
    uint32_t id = 10 + data[i] % 3;
    size_t len = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    if (len > size - i) len = size - i;
    std::vector<uint8_t> f = {'K', 'r', 'P', 'C'};
    put32(f, 16 + static_cast<uint32_t>(len));
    put32(f, seq++);
    put32(f, id);
    put32(f, static_cast<uint32_t>(len));
    put32(f, 1);
    f.insert(f.end(), data + i, data + i + len);
    i += len;
    kivo::internal::rpc_testing_feed(ep, f.data(), static_cast<uint32_t>(f.size()));
  }
  kivo_rpc_destroy(ep);
  empty_dir();
  return 0;
}
