// Command-line options from outside text: one argument per line, each in a
// heap block of its own size. Values stored must point into those blocks.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kivo_cmdline.h"
#include "kivo_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo_log_level = 1;  // failures are expected: keep them quiet
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<char *> argv;
  blocks.emplace_back(new char[5]);
  memcpy(blocks.back().get(), "prog", 5);
  size_t at = 0;
  // With <=, empty input or a final newline still yields one empty argument. The input "-n",
  // newline, "5" gives "prog", "-n" and "5"; at most 39 arguments follow the program name.
  while (at <= size && blocks.size() < 40) {
    const void *nl = size > at ? memchr(data + at, '\n', size - at) : nullptr;
    size_t end = nl ? (size_t)(static_cast<const uint8_t *>(nl) - data) : size;
    std::string arg =
        end > at ? std::string(reinterpret_cast<const char *>(data + at), end - at) : std::string();
    // Cuts the argument at its first zero byte, where a C string ends, so the block has no spare
    // bytes that could hide a read past the terminator.
    arg.resize(strlen(arg.c_str()));
    blocks.emplace_back(new char[arg.size() + 1]);
    memcpy(blocks.back().get(), arg.c_str(), arg.size() + 1);
    at = end + 1;
    if (nl == nullptr) break;
  }
  for (auto &b : blocks) argv.push_back(b.get());
  // A null entry closes the list as in main; the count passed below leaves it out.
  argv.push_back(nullptr);

  bool flag = false, other = false;
  int32_t number = 0;
  const char *text = nullptr;
  kivo_cmdline_option_t table[] = {
      {"vV", "verbose", nullptr, "flag", KIVO_CMDLINE_OPTION_FLAG, &flag},
      {"n", "number", "N", "integer", KIVO_CMDLINE_OPTION_INT, &number},
      {"s", "str", "S", "string", KIVO_CMDLINE_OPTION_STRING, &text},
      {nullptr, "v", nullptr, "long flag named like a short one", KIVO_CMDLINE_OPTION_FLAG, &other},
      {"x", "bad", "X", "bad type", 9, &other},
      {"z", "none", "Z", "no destination", KIVO_CMDLINE_OPTION_STRING, nullptr},
      KIVO_CMDLINE_OPTION_END,
  };
  // Both modes parse the same arguments; only text is reset, so a pointer from the first pass is
  // not checked again.
  for (bool skip : {false, true}) {
    text = nullptr;
    uint32_t r = kivo_cmdline_option_parse((int)blocks.size(), argv.data(), table, skip);
    // A result negative as int32_t is exempt; otherwise bit 0 stands for argument 0.
    if ((int32_t)r >= 0 && (r & 1u) != 0) abort();  // argument 0 is never positional
    if (text != nullptr) {
      bool inside = false;
      for (auto &b : blocks) {
        size_t n = strlen(b.get());
        // The upper bound includes the terminator, where an empty value may point.
        inside |= text >= b.get() && text <= b.get() + n;
      }
      if (!inside) abort();
    }
  }
  return 0;
}
