// The --tls, --ca, --name and --insecure options that the network commands
// share, and the TLS parameter record they make.
#ifndef KIVO_TOOL_TLS_OPTIONS_H_
#define KIVO_TOOL_TLS_OPTIONS_H_

#include <string.h>

#include "kivo_tlsu_interface.h"
#include "command.h"

namespace kivo_tool {

struct TlsOptions {
  bool tls = false;
  bool insecure = false;
  const char *cert = nullptr;
  const char *key = nullptr;
  const char *ca = nullptr;
  const char *name = nullptr;

  // Takes the current option of `args` when it is one of ours: true with *rc
  // 0, or with the usage error in *rc; false for other options. A server
  // ("serve" as the first word) takes CERT KEY right after --tls.
  bool take(ArgReader &args, int argc, char **argv, int *rc) {
    *rc = 0;
    if (args.is("--tls")) {
      tls = true;
      if (argc > 1 && strcmp(argv[1], "serve") == 0 &&
          ((cert = args.value()) == nullptr || (key = args.value()) == nullptr))
        *rc = args.error();
    } else if (args.is("--ca")) {
      if ((ca = args.value()) == nullptr) *rc = args.error();
    } else if (args.is("--name")) {
      if ((name = args.value()) == nullptr) *rc = args.error();
    } else if (args.is("--insecure")) {
      insecure = true;
    } else {
      return false;
    }
    return true;
  }

  // `addr` when it is one address (not a list of candidates), else null.
  static const char *single_address(const char *addr) {
    if (addr == nullptr || *addr == '\0' || strpbrk(addr, ",;| ") != nullptr) return nullptr;
    return addr;
  }

  // Options that only make sense with --tls, checked once all are read.
  bool stray() const { return !tls && (ca != nullptr || name != nullptr || insecure); }

  // The record of a server, or of a client that connects to `peer_addr`:
  // the client checks that the server's certificate names that address (an
  // IP address against its IP entries, a host name against its DNS names)
  // unless --name gives the name to expect.
  tlsu_secret_t secret(const char *peer_addr = nullptr) const {
    tlsu_secret_t s{};
    s.cert_file = cert;
    s.key_file = key;
    s.ca_file = ca;
    s.peer_name = name != nullptr ? name : single_address(peer_addr);
    s.verify_mode = insecure ? TLSU_VERIFY_NONE : TLSU_VERIFY_PEER;
    return s;
  }
};

}  // namespace kivo_tool

#endif  // KIVO_TOOL_TLS_OPTIONS_H_
