// kivo crc16: the CRC-16/MODBUS of FILE or standard input.
#include <stdio.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_algorithm.h"

namespace {

int run(int argc, char **argv) {
  if (argc > 2) return kivo_tool::usage_error("crc16", "takes at most one FILE");
  const char *path = argc > 1 ? argv[1] : nullptr;
  std::string in;
  if (!kivo_tool::read_input(path, &in))
    return kivo_tool::failure("crc16", (std::string(path ? path : "-") + ": cannot read").c_str());
  if (in.size() > 0xFFFF) return kivo_tool::failure("crc16", "input longer than 65535 bytes");
  fprintf(kivo_tool::out(), "0x%04x\n",
          kivo_algorithm_crc_16(in.data(), static_cast<uint16_t>(in.size())));
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("crc16", "[FILE]",
                  "print the CRC-16/MODBUS of FILE or standard input (up to 65535 bytes)", run);
