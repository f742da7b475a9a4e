// The option parser with its success and its mask kept apart, for callers
// that must tell a failure from a mask with the sign bit set.
#ifndef KIVO_CMDLINE_INTERNAL_H_
#define KIVO_CMDLINE_INTERNAL_H_

#include <stdint.h>

#include "kivo_cmdline.h"

namespace kivo::internal {

struct CmdlineResult {
  bool ok;
  int32_t error;        // the negative failure value when !ok
  uint32_t positional;  // bit i: argument i was positional
};

CmdlineResult cmdline_parse(int argc, char **argv, const kivo_cmdline_option_t *options,
                            bool skip_unmatched);

}  // namespace kivo::internal

#endif  // KIVO_CMDLINE_INTERNAL_H_
