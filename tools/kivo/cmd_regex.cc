// kivo regex: the captures of every match of PATTERN in TEXT (standard input
// when absent), one "START-END: TEXT" line each.
#include <inttypes.h>
#include <stdio.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_regex.h"

namespace {

int run(int argc, char **argv) {
  if (argc < 2 || argc > 3) return kivo_tool::usage_error("regex", "expected PATTERN [TEXT]");
  std::string text;
  if (!kivo_tool::text_argument(argc, argv, 2, &text))
    return kivo_tool::failure("regex", "cannot read standard input");
  kivo_regex_t *re = kivo_regex_create(argv[1]);
  if (re == nullptr) return kivo_tool::failure("regex", "the pattern does not compile");
  int rc = 0;
  kivo_regex_capture_t *c = kivo_regex_parse(re, text.c_str());
  if (c == nullptr) rc = kivo_tool::failure("regex", "no match");
  for (; c != nullptr; c = c->next)
    fprintf(kivo_tool::out(), "%" PRIu64 "-%" PRIu64 ": %s\n", c->start, c->end, c->text);
  kivo_regex_destroy(re);
  return rc;
}

}  // namespace

KIVO_TOOL_COMMAND("regex", "PATTERN [TEXT]",
                  "print the captures of every match of PATTERN in TEXT (or standard input)", run);
