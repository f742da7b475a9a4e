// kivo crc16: the CRC-16/MODBUS of FILE or standard input.
#include <stdio.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_algorithm.h"

namespace {

// Reads the whole input, checks its length and prints its checksum as 0x and four hex digits, so a
// small value keeps its leading zeros.
const char kName[] = "crc16";

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  if (args.operands().size() > 1) return kivo_tool::usage_error(kName, "takes at most one FILE");
  const char *path = args.operands().empty() ? nullptr : args.operands()[0];
  std::string in;
  if (!kivo_tool::read_input(path, &in))
    return kivo_tool::fail_errno(kName, kivo_tool::input_name(path));
  // The length is passed as 16 bits: 65536 would become 0 and give the checksum of no data, while
  // 65535 still fits.
  if (in.size() > 0xFFFF)
    return kivo_tool::fail(kName, kivo_tool::input_name(path), "longer than 65535 bytes");
  fprintf(kivo_tool::out(), "0x%04x\n",
          kivo_algorithm_crc_16(in.data(), static_cast<uint16_t>(in.size())));
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("crc16", "[FILE]",
                  "print the CRC-16/MODBUS of FILE or standard input (up to 65535 bytes)", run);
