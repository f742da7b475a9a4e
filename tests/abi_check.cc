// The shared library as callers see it: exported names and their version,
// the soname, the version section, and data shared between both sides.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_mem.h"

// Checks the built shared library from the outside, by running readelf and objcopy on
// KIVO_LIB_FILE and comparing their output with the names in KIVO_EXPORTS_FILE and with
// KIVO_VERSION_TEXT. Two further tests call into the library: one writes kivo_log_level from both
// sides, the other runs the two header probes declared here. The helpers run() and documented()
// give an empty result on failure, so each test is built to fail on empty text.
extern "C" int kivo_c_headers_probe(void);
extern "C" int kivo_cxx_headers_probe(void);

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The exit status is dropped, so a failing command shows only through the text it did not print.
  pclose(p);
  return out;
}

std::set<std::string> documented() {
  std::set<std::string> names;
  std::ifstream in(KIVO_EXPORTS_FILE);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.insert(line);
  return names;
}

TEST(Abi, ExportsAreExactlyTheDocumentedNamesUnderCodeabi) {
  std::set<std::string> listed = documented();
  // With an empty list the closing loop would check nothing.
  ASSERT_FALSE(listed.empty());
  std::istringstream syms(run(std::string("readelf --dyn-syms -W ") + KIVO_LIB_FILE));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(syms, line)) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    // Symbol rows start with an index such as "12:". The heading's "Num:" also ends in a colon, so
    // it has to be named.
    if (num.empty() || num.back() != ':' || num == "Num:") continue;
    // Undefined entries are imports, and local ones cannot be linked against.
    if (ndx == "UND" || bind == "LOCAL") continue;
    if (name == "CODEABI_1.0") continue;  // the version definition itself
    auto at = name.find('@');
    std::string base = name.substr(0, at);
    EXPECT_TRUE(listed.count(base)) << "exported but not documented: " << name;
    EXPECT_NE(at, std::string::npos) << "no version on " << name;
    // A double @ marks the default version, the one new links bind to; a single @ would serve only
    // binaries already linked.
    if (at != std::string::npos) EXPECT_EQ(name.substr(at), "@@CODEABI_1.0") << name;
    seen.insert(base);
  }
  for (auto &n : listed) EXPECT_TRUE(seen.count(n)) << "documented but not exported: " << n;
}

TEST(Abi, SonameIsLibKivo) {
  std::string dyn = run(std::string("readelf -d -W ") + KIVO_LIB_FILE);
  EXPECT_NE(dyn.find("Library soname: [libKIVO.so]"), std::string::npos) << dyn;
}

TEST(Abi, VersionSectionHoldsTheTextAndIsNotLoaded) {
  char tmpl[] = "/tmp/kivo_version_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The /dev/null output matters: without an output name objcopy rewrites its input, here the
  // library under test.
  std::string cmd = std::string("objcopy --dump-section version_number=") + tmpl + " " +
                    KIVO_LIB_FILE + " /dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(tmpl, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(tmpl);
  EXPECT_EQ(ss.str(), std::string(KIVO_VERSION_TEXT) + "\n");

  std::istringstream sections(run(std::string("readelf -S -W ") + KIVO_LIB_FILE));
  std::string line;
  bool found = false;
  while (std::getline(sections, line)) {
    if (line.find(" version_number ") == std::string::npos) continue;
    found = true;
    // 14 is the length of "version_number", so parsing starts at the type column.
    std::istringstream f(line.substr(line.find("version_number") + 14));
    std::string type, addr, off, size, es, flags;
    // With no flags set, this reads the next column instead, a number, which holds no A either.
    f >> type >> addr >> off >> size >> es >> flags;
    EXPECT_EQ(type, "PROGBITS");
    // Flags column is absent or holds no A (alloc) when not loaded.
    EXPECT_EQ(flags.find('A'), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
}

TEST(Abi, ExportedDataIsOneObjectForLibraryAndCaller) {
  int saved = kivo_log_level;
  kivo_log_level_set(7);
  EXPECT_EQ(kivo_log_level, 7);  // written by the library, read here
  kivo_log_level = 2;            // written here, read by the library
  // Level 7 is above the limit of 2, so -2 shows that the library saw the direct write; a separate
  // copy would still hold 7.
  EXPECT_EQ(kivo_log(_kivo_default_logger_, 7, "f", 1, "fn", "dropped"), -2);
  kivo_log_level_set(saved);
}

TEST(Abi, HeadersWorkFromCAndCxx) {
  EXPECT_EQ(kivo_c_headers_probe(), 1);
  EXPECT_EQ(kivo_cxx_headers_probe(), 1);
}

}  // namespace
