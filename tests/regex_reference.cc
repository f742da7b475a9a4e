/*
 * Compiles the pattern once, then searches the remaining text in a loop and records captures with
 * offsets into the whole subject.
 */
#include "regex_reference.h"

#include <pcre2posix.h>
#include <string.h>

namespace kivo_test {

std::vector<Capture> reference_parse(const char *pattern, uint32_t nmatch, const char *subject) {
  regex_t re;
  std::vector<Capture> out;
  if (pcre2_regcomp(&re, pattern, REG_NEWLINE) != 0) return out;
  std::vector<regmatch_t> m(nmatch > 0 ? nmatch : 1);
  size_t len = strlen(subject), base = 0;
  while (base <= len && pcre2_regexec(&re, subject + base, m.size(), m.data(), 0) == 0) {
    for (uint32_t k = 0; k < nmatch && m[k].rm_so != -1; ++k)
      out.emplace_back(std::string(subject + base + m[k].rm_so, m[k].rm_eo - m[k].rm_so),
                       base + m[k].rm_so, base + m[k].rm_eo);
    // An end of 0 still steps one byte; otherwise a pattern such as x* would loop forever.
    base += m[0].rm_eo > 0 ? m[0].rm_eo : 1;
  }
  pcre2_regfree(&re);
  return out;
}

}  // namespace kivo_test
