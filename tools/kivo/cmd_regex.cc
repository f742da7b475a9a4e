// kivo regex: the captures of every match of PATTERN in TEXT (standard input
// when absent), one "START-END: TEXT" line each.
#include <inttypes.h>
#include <pcre2posix.h>
#include <stdio.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_regex.h"

namespace {

const char kName[] = "regex";

// Why the pattern does not compile, in the regex library's own words (the
// library itself only logs it).
std::string compile_error(const char *pattern) {
  regex_t re;
  int rc = pcre2_regcomp(&re, pattern, REG_NEWLINE);
  if (rc == 0) {
    pcre2_regfree(&re);
    return "the pattern does not compile";
  }
  char msg[256];
  pcre2_regerror(rc, &re, msg, sizeof msg);
  std::string text = msg;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  const auto &ops = args.operands();
  if (ops.empty() || ops.size() > 2)
    return kivo_tool::usage_error(kName, "expected PATTERN [TEXT]");
  std::string text;
  if (ops.size() == 2) {
    text = ops[1];
  } else if (!kivo_tool::text_argument(0, nullptr, 0, &text)) {
    return kivo_tool::fail_errno(kName, "standard input");
  }
  kivo_regex_t *re = kivo_regex_create(ops[0]);
  if (re == nullptr) return kivo_tool::fail(kName, ops[0], compile_error(ops[0]));
  int rc = 0;
  kivo_regex_capture_t *c = kivo_regex_parse(re, text.c_str());
  if (c == nullptr) rc = kivo_tool::failure(kName, "no match");
  for (; c != nullptr; c = c->next)
    fprintf(kivo_tool::out(), "%" PRIu64 "-%" PRIu64 ": %s\n", c->start, c->end, c->text);
  kivo_regex_destroy(re);
  return rc;
}

}  // namespace

KIVO_TOOL_COMMAND("regex", "PATTERN [TEXT]",
                  "print the captures of every match of PATTERN in TEXT (or standard input)", run);
