// Successive searches straight through the PCRE2 POSIX wrapper, apart from
// the test so its regex_t does not meet the C library's (gtest includes it).
#ifndef KIVO_REGEX_REFERENCE_H_
#define KIVO_REGEX_REFERENCE_H_

#include <stdint.h>

#include <string>
#include <tuple>
#include <vector>

namespace kivo_test {

// Text, start and end of one capture.
using Capture = std::tuple<std::string, uint64_t, uint64_t>;

// The captures of successive searches, each over the rest of the subject
// taken as a subject of its own (the wrapper measures it each time).
std::vector<Capture> reference_parse(const char *pattern, uint32_t nmatch, const char *subject);

}  // namespace kivo_test

#endif  // KIVO_REGEX_REFERENCE_H_
