// Test main: "--kivo-helper=NAME args..." runs a helper registered with
// KIVO_TEST_HELPER instead of the tests, so tests can start real processes.
#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kivo_test {
std::map<std::string, HelperFn> &helpers();
}

int main(int argc, char **argv) {
  const char kFlag[] = "--kivo-helper=";
  if (argc > 1 && strncmp(argv[1], kFlag, sizeof(kFlag) - 1) == 0) {
    auto &h = kivo_test::helpers();
    auto it = h.find(argv[1] + sizeof(kFlag) - 1);
    if (it == h.end()) return 126;
    return it->second(argc - 2, argv + 2);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
