// System information against a fake root of identity files, the real
// machine as a smoke test, the directories, and the command runner.
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_mem.h"
#include "kivo_sys.h"
#include "linux/kivo_sys_internal.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using Clock = std::chrono::steady_clock;
using kivo_test::contains;

// The path must begin with a slash. For root "/tmp/r" and path "/proc/1/cgroup" this makes
// /tmp/r/proc, then /tmp/r/proc/1, and then writes the file.
void write_at(const std::string &root, const std::string &path, const std::string &content) {
  std::string full = root + path;
  // Starting one past the root's length skips the slash that opens the path, so the root itself is
  // not created again. The result of mkdir is ignored because an earlier call may already have
  // made the same parent.
  for (size_t at = root.size() + 1; (at = full.find('/', at)) != std::string::npos; ++at)
    mkdir(full.substr(0, at).c_str(), 0755);
  kivo_test::write_file(full, content);
}

// The fake network: interface addresses set per case.
std::vector<std::vector<uint8_t>> g_ifs;
// Returning false past the end of g_ifs is how a test says that there is no such interface. Six
// bytes are copied whatever the entry's size, so every entry must hold at least six.
bool fake_hwaddr(int index, uint8_t out[6]) {
  if (index < 0 || static_cast<size_t>(index) >= g_ifs.size()) return false;
  memcpy(out, g_ifs[index].data(), 6);
  return true;
}

// TearDown puts the null probe back before kivo_uninit() and before the members are destroyed,
// because probe_ carries pointers into dir_ and to the fake interface function.
class Sys : public ::testing::Test {
 protected:
  void SetUp() override { kivo_init(); }
  void TearDown() override {
    g_ifs.clear();
    ki::sys_reset_for_testing(nullptr);
    kivo_uninit();
  }
  // Call this again after changing the files or g_ifs: the reset makes the next query look at the
  // new state instead of answering from an earlier one.
  void use_fake_root(int cpuid = 0, const char *if_name = "eth0") {
    probe_.root = dir_.path().c_str();
    probe_.cpuid_hypervisor = cpuid;
    probe_.hwaddr = fake_hwaddr;
    probe_.first_if_name = if_name;
    ki::sys_reset_for_testing(&probe_);
  }
  kivo_test::TempDir dir_;
  ki::SysProbe probe_;
};

// One row holds the inputs (files below the root, hypervisor bit, interfaces) followed by the five
// answers expected from them.
struct IdentityCase {
  const char *what;
  std::vector<std::pair<const char *, const char *>> files;
  int cpuid;
  std::vector<std::vector<uint8_t>> ifs;
  const char *model;
  const char *id;
  const char *legacy;
  bool vm;
  bool container;
};

// The two addresses share no byte, so an expected id shows which interface went into it and where.
const std::vector<uint8_t> kIf0 = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kIf1 = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
constexpr char kZeros[] = "00000000000000000000000000000000";

// An id is 32 hex digits. On plain hardware, ten bytes of model text padded with zeros come first,
// then the first interface: "ABC" gives 414243, seven zero bytes and 001122334455. With a second
// interface the legacy id keeps only four model bytes and puts that address between them and the
// first: 41424300, 66778899aabb, 001122334455. With one interface both ids are equal.
TEST_F(Sys, IdentityFromAFakeRoot) {
  // Product names are trimmed, and a blank first file falls through to the second. A hypervisor,
  // found through cpuinfo or the cpuid bit, replaces the model, and the id then comes from the
  // product uuid in lower case without braces or dashes. A container also counts as a virtual
  // machine. The memory cgroup line decides by its path: "/docker/0123abcd" means a container,
  // while "/" does not, even with a carriage return behind it.
  const IdentityCase cases[] = {
      {"one interface",
       {{"/sys/class/dmi/id/product_name", "  ABC \n"}},
       0,
       {kIf0},
       "ABC",
       "41424300000000000000001122334455",
       "41424300000000000000001122334455",
       false,
       false},
      {"two interfaces",
       {{"/sys/class/dmi/id/product_name", "ABC"}},
       0,
       {kIf0, kIf1},
       "ABC",
       "41424300000000000000001122334455",
       "4142430066778899aabb001122334455",
       false,
       false},
      {"no interface",
       {{"/sys/class/dmi/id/product_name", "ABC"}},
       0,
       {},
       "ABC",
       kZeros,
       kZeros,
       false,
       false},
      {"second product file, long model",
       {{"/sys/class/dmi/id/product_name", " \n"},
        {"/sys/devices/virtual/dmi/id/product_name", "GATEWAY-LONG-NAME"}},
       0,
       {kIf0, kIf1},
       "GATEWAY-LONG-NAME",
       "474154455741592d4c4f001122334455",
       "474154456677889"
       "9aabb001122334455",
       false,
       false},
      {"no product file",
       {},
       0,
       {kIf0},
       "UNKNOWN_MODEL",
       "554e4b4e4f574e5f4d4f001122334455",
       "554e4b4e4f574e5f4d4f001122334455",
       false,
       false},
      {"hypervisor in cpuinfo",
       {{"/proc/cpuinfo", "flags : fpu hypervisor sse\n"},
        {"/sys/class/dmi/id/product_uuid", " {12345678-ABCD-EF01-2345-6789ABCDEF01}\n"}},
       0,
       {kIf0},
       "VirtualMachine",
       "12345678abcdef0123456789abcdef01",
       "12345678abcdef0123456789abcdef01",
       true,
       false},
      {"hypervisor bit without a uuid",
       {},
       1,
       {kIf0},
       "VirtualMachine",
       kZeros,
       kZeros,
       true,
       false},
      {"docker marker", {{"/.dockerenv", ""}}, 0, {kIf0}, "CONTAINER", kZeros, kZeros, true, true},
      {"memory cgroup below the root",
       {{"/proc/1/cgroup", "12:cpu:/\n5:memory:/docker/0123abcd\n1:name=x:/\n"}},
       0,
       {kIf0},
       "CONTAINER",
       kZeros,
       kZeros,
       true,
       true},
      {"memory cgroup at the root",
       {{"/proc/1/cgroup", "5:memory:/\r\n"}, {"/sys/class/dmi/id/product_name", "ABC"}},
       0,
       {kIf0},
       "ABC",
       "41424300000000000000001122334455",
       "41424300000000000000001122334455",
       false,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each row keeps the files of one row from deciding the next.
    kivo_test::TempDir root;
    for (auto &[path, content] : c.files) write_at(root.path(), path, content);
    g_ifs = c.ifs;
    probe_.root = root.path().c_str();
    probe_.cpuid_hypervisor = c.cpuid;
    probe_.hwaddr = fake_hwaddr;
    // The reset comes last, once files, interfaces and probe are all in place, so that the queries
    // below start from this row alone.
    ki::sys_reset_for_testing(&probe_);
    EXPECT_STREQ(kivo_sys_get_model_name(), c.model);
    EXPECT_STREQ(kivo_sys_get_machine_id(), c.id);
    EXPECT_STREQ(kivo_sys_get_machine_id_legacy(), c.legacy);
    EXPECT_EQ(kivo_sys_is_virtual_machine(), c.vm);
    EXPECT_EQ(kivo_sys_is_container(), c.container);
  }
}

// The two models differ in the last digit only: GWX7736 has no such directory and gets null,
// GWX7737 gets one. The second use_fake_root() is what makes the rewritten product file count.
TEST_F(Sys, SafeZoneDirectoryDependsOnTheModel) {
  write_at(dir_.path(), "/sys/class/dmi/id/product_name", "GWX7736\n");
  use_fake_root();
  EXPECT_EQ(kivo_sys_get_safezone_directory(), nullptr);
  write_at(dir_.path(), "/sys/class/dmi/id/product_name", "GWX7737\n");
  use_fake_root();
  EXPECT_STREQ(kivo_sys_get_safezone_directory(), "/opt/safezone");
}

// Null and "" both mean no separator. The texts are kept per separator, so a returned pointer can
// be compared as well as read.
TEST_F(Sys, MacAddressPerSeparatorCachedAndSharedByThreads) {
  g_ifs = {kIf0};
  use_fake_root();
  EXPECT_STREQ(kivo_sys_get_unique_mac_addr(":"), "00:11:22:33:44:55");
  EXPECT_STREQ(kivo_sys_get_unique_mac_addr(nullptr), "001122334455");
  EXPECT_STREQ(kivo_sys_get_unique_mac_addr(""), "001122334455");
  // Compares pointers, not text: asking again must hand back the same stored string.
  EXPECT_EQ(kivo_sys_get_unique_mac_addr(":"), kivo_sys_get_unique_mac_addr(":"));
  // A separator far longer than any fixed buffer.
  std::string sep(300, '-');
  // Twelve digits and five separators of 300 characters make 1512 characters.
  std::string want = "00" + sep + "11" + sep + "22" + sep + "33" + sep + "44" + sep + "55";
  EXPECT_EQ(std::string(kivo_sys_get_unique_mac_addr(sep.c_str())), want);

  // Threads asking first at once all get the one cached text.
  std::vector<const char *> seen(8);
  std::vector<std::thread> threads;
  // No earlier call used ".", so the threads compete to create its text. Each writes its own slot
  // of a vector that already has its full size, so the slots need no lock.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = kivo_sys_get_unique_mac_addr("."); });
  for (auto &t : threads) t.join();
  // Equal pointers show that one text was created and shared, which equal contents would not
  // prove.
  for (const char *p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_STREQ(seen[0], "00.11.22.33.44.55");

  // The text for ":" is already cached, so the reset inside use_fake_root() is needed before the
  // missing interface can show. The answer is then null, not an empty string.
  g_ifs.clear();
  use_fake_root();
  EXPECT_EQ(kivo_sys_get_unique_mac_addr(":"), nullptr);
}

// FENMARSH_PATH comes first, then CORVALE_PATH, then the built-in directory. Values are trimmed,
// and one made of blanks counts as unset: "   " with "/data/cv" gives /data/cv. The project
// directory and the certificate file are built on whichever one wins.
TEST_F(Sys, DirectoriesFromTheEnvironment) {
  struct Case {
    const char *fenmarsh, *corvale, *want;
  } cases[] = {
      {"  /data/fm  \n", "/ignored", "/data/fm"},
      {nullptr, "/data/cv", "/data/cv"},
      {"   ", "/data/cv", "/data/cv"},
      {nullptr, nullptr, "/opt/fenmarsh"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    // Both variables are set or removed in every row, so neither the previous row nor the
    // environment of the test run can decide the result.
    c.fenmarsh ? setenv("FENMARSH_PATH", c.fenmarsh, 1) : unsetenv("FENMARSH_PATH");
    c.corvale ? setenv("CORVALE_PATH", c.corvale, 1) : unsetenv("CORVALE_PATH");
    ki::sys_reset_for_testing(nullptr);
    EXPECT_STREQ(kivo_sys_get_fenmarsh_directory(), c.want);
    EXPECT_EQ(std::string(kivo_sys_get_project_directory()), std::string(c.want) + "/project");
    EXPECT_EQ(std::string(kivo_sys_get_default_ca_file_path()),
              std::string(c.want) + "/project/default-ca-certificates.crt");
  }
  unsetenv("FENMARSH_PATH");
  unsetenv("CORVALE_PATH");

  // No reset stands between the two queries, so the temporary directory has to follow the
  // environment at each call.
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_STREQ(kivo_sys_get_temp_directory(), "/var/tmp/x");
  unsetenv("TMPDIR");
  EXPECT_STREQ(kivo_sys_get_temp_directory(), "/tmp");

  // The numbers 31 and 32 are expected below /opt/fenmarsh because the last row above ran with
  // both variables unset. An unsupported number such as 2 gives null.
  EXPECT_EQ(kivo_sys_get_directory(2), nullptr);
  EXPECT_STREQ(kivo_sys_get_directory(31), "/opt/fenmarsh/bin");
  EXPECT_STREQ(kivo_sys_get_directory(32), "/opt/fenmarsh/project");
  EXPECT_STREQ(kivo_sys_get_directory(51), "/opt/Brantholm/FenmarshStudio");
  EXPECT_STREQ(kivo_sys_get_directory(52), "/var/opt/Brantholm/FenmarshStudio");
}

// From 18 characters on, a text in the long form keeps its first 15, gets a space, and continues
// from the 20th: "VOLK-2200-R7TQ5B3F-2.8.4" loses "B3F-". With 17 characters it is returned as it
// stands, like the short "1.0.2". A line feed at the end is kept.
TEST_F(Sys, VersionFileForms) {
  struct Case {
    const char *content;  // null: no file
    const char *want;
  } cases[] = {
      {"VOLK-2200-R7TQ5B3F-2.8.4\n", "VOLK-2200-R7TQ5 2.8.4\n"},
      {"VOLK-2200-R7TQ5B3F", "VOLK-2200-R7TQ5 "},  // nothing after the separator
      {"VOLK-2200-R7TQ5B3", "VOLK-2200-R7TQ5B3"},
      {"1.0.2\n", "1.0.2\n"},
      {nullptr, ""},
  };
  setenv("FENMARSH_PATH", dir_.path().c_str(), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    // Removed first, so that the row with null content finds no file left by the row before it.
    unlink(dir_.file(".version").c_str());
    if (c.content) kivo_test::write_file(dir_.file(".version"), c.content);
    ki::sys_reset_for_testing(nullptr);
    EXPECT_STREQ(kivo_sys_get_fenmarsh_version(), c.want);
  }
  // A long version is cut to 255 characters.
  kivo_test::write_file(dir_.file(".version"), std::string(1000, 'v'));
  ki::sys_reset_for_testing(nullptr);
  EXPECT_EQ(strlen(kivo_sys_get_fenmarsh_version()), 255u);
  // Read again while missing, fixed once read.
  unlink(dir_.file(".version").c_str());
  ki::sys_reset_for_testing(nullptr);
  EXPECT_STREQ(kivo_sys_get_fenmarsh_version(), "");
  kivo_test::write_file(dir_.file(".version"), "3.0");
  EXPECT_STREQ(kivo_sys_get_fenmarsh_version(), "3.0");
  kivo_test::write_file(dir_.file(".version"), "4.0");
  EXPECT_STREQ(kivo_sys_get_fenmarsh_version(), "3.0");
  unsetenv("FENMARSH_PATH");
}

// On success the result is the length without the terminator. Each refusal has its own code: -1
// for a null buffer, -2 for a size of 1, and -5 for a size of 4, which cannot hold the name.
TEST_F(Sys, ProcessNameAndDirectory) {
  char buf[4096];
  int32_t n = kivo_sys_get_process_name(buf, sizeof buf);
  ASSERT_GT(n, 0);
  // This ties the test to the name of its own binary: renaming the program means changing this
  // text and the length 8 below.
  EXPECT_STREQ(buf, "sys_test");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(kivo_sys_get_process_name(buf, 4), -5);
  EXPECT_EQ(kivo_sys_get_process_name(nullptr, 10), -1);
  EXPECT_EQ(kivo_sys_get_process_name(buf, 1), -2);

  n = kivo_sys_get_process_directory(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
  EXPECT_STREQ(kivo_sys_get_directory(1), buf);
  EXPECT_TRUE(contains(buf, "tests")) << buf;
  // A size of n has room for the characters but not for the terminator, so it must fail. The
  // checks that read the buffer come before this call because it is handed the same buffer.
  EXPECT_LT(kivo_sys_get_process_directory(buf, static_cast<uint32_t>(n)), 0);
  EXPECT_LT(kivo_sys_get_process_directory(nullptr, 10), 0);
  EXPECT_EQ(kivo_sys_get_process_id(), getpid());
}

// The machine is unknown here, so most checks are on form: names that are not empty, ids in
// lower-case hex, and a container that also reports a virtual machine. The platform name and byte
// order tie the test to x86-64 Linux.
TEST_F(Sys, RealMachineSmoke) {
  EXPECT_GT(strlen(kivo_sys_get_model_name()), 0u);
  EXPECT_GT(strlen(kivo_sys_get_machine_name()), 0u);
  for (const char *id : {kivo_sys_get_machine_id(), kivo_sys_get_machine_id_legacy()}) {
    ASSERT_NE(id, nullptr);
    for (const char *p = id; *p; ++p) EXPECT_TRUE(isxdigit(*p) && !isupper(*p)) << id;
  }
  EXPECT_STREQ(kivo_sys_get_platform_name(), "x86_64-pc-linux-gnu");
  EXPECT_EQ(kivo_sys_get_node_id(), -1);
  EXPECT_TRUE(kivo_sys_is_little_endian());
  EXPECT_FALSE(kivo_sys_is_big_endian());
  if (kivo_sys_is_container()) EXPECT_TRUE(kivo_sys_is_virtual_machine());
  const char *mac = kivo_sys_get_unique_mac_addr(":");
  // A machine without a usable interface may give null; otherwise six pairs of digits and five
  // colons make 17.
  if (mac != nullptr) EXPECT_EQ(strlen(mac), 17u);
}

// --- the command runner -----------------------------------------------------

struct RunResult {
  // The command's exit code from 0 to 255, or a negative value when it could not be run or did not
  // exit normally.
  int32_t rc;
  std::string out;
  // Kept apart from `out`, which turns a null result into "" and would hide the difference.
  bool out_null;
  double seconds;
};

// Copies the output into a string and then frees the library's buffer, so callers own nothing. The
// time is taken before that free and covers the whole call.
RunResult run(const char *cmd, bool want_output, uint32_t timeout_ms = 0xFFFFFFFFu) {
  // Has to start as null, because a pointer that is already set is refused.
  char *out = nullptr;
  auto start = Clock::now();
  int32_t rc = kivo_sys_command_run(cmd, want_output ? &out : nullptr, timeout_ms);
  RunResult r{rc, out ? out : "", out == nullptr,
              std::chrono::duration<double>(Clock::now() - start).count()};
  kivo_mem_free(out);
  return r;
}

TEST(SysCommand, ExitCodesAndOutput) {
  EXPECT_EQ(run("exit 3", false).rc, 3);
  EXPECT_EQ(run("exit 255", true).rc, 255);
  RunResult hi = run("echo hi", true);
  EXPECT_EQ(hi.rc, 0);
  EXPECT_EQ(hi.out, "hi\n");
  // A command that prints nothing leaves the pointer null even though output was asked for.
  RunResult none = run("true", true);
  EXPECT_EQ(none.rc, 0);
  EXPECT_TRUE(none.out_null);
  // Killed by a signal and stopped-then-killed are failures, not codes.
  EXPECT_LT(run("kill -9 $$", true).rc, 0);
  EXPECT_LT(run("kill -TERM $$", false).rc, 0);

  // A pointer already in use is refused and left untouched, so the caller does not lose the buffer
  // it refers to.
  char text[] = "x";
  char *occupied = text;
  EXPECT_LT(kivo_sys_command_run("true", &occupied, 0xFFFFFFFFu), 0);
  EXPECT_EQ(occupied, text);
  EXPECT_LT(kivo_sys_command_run(nullptr, nullptr, 0), 0);
}

TEST(SysCommand, UnwantedOutputNeverBlocksTheCommand) {
  // 1 MB that nobody reads: far more than a pipe holds.
  RunResult r = run("head -c 1048576 /dev/zero; exit 7", false);
  EXPECT_EQ(r.rc, 7);
  EXPECT_LT(r.seconds, 20);
  // The zero bytes are turned into letters because run() reads the result as a C string, which
  // would end at the first zero.
  RunResult all = run("head -c 1048576 /dev/zero | tr '\\0' a", true);
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.out.size(), 1048576u);
  // Past the limit the rest is drained too.
  RunResult late = run("echo early; sleep 0.5; head -c 1048576 /dev/zero; exit 4", true, 200);
  EXPECT_EQ(late.rc, 4);
  EXPECT_EQ(late.out, "early\n");
}

// Reading stops after 200 ms, so "end" is lost, yet the exit code is still that of the finished
// command. The bound of 4.5 s leaves some slack below the five-second sleep.
TEST(SysCommand, TheLimitBoundsTheReadingButTheCallWaitsForTheEnd) {
  RunResult r = run("echo start; sleep 5; echo end", true, 200);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "start\n");
  EXPECT_GE(r.seconds, 4.5);
}

// A child inherits ignored signals, the signal mask and open descriptors across fork and exec. The
// test therefore spoils all three in its own process, runs a command that reports what it
// received, and restores its state before checking the report.
TEST(SysCommand, ChildGetsDefaultSignalsAndNoneOfOurDescriptors) {
  struct sigaction ign = {}, old_int = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int fd = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(fd, 3);

  // grep prints the masks from its own status, which it inherits from the shell; the shell then
  // looks for the descriptor. Either echo ends with 0, so the exit code says nothing about the
  // descriptor and the text has to be checked.
  std::string cmd = "grep -E '^(SigIgn|SigBlk)' /proc/self/status; [ -e /proc/self/fd/" +
                    std::to_string(fd) + " ] && echo open || echo closed";
  RunResult r = run(cmd.c_str(), true);
  close(fd);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(r.rc, 0);
  // The standard signals (1 to 31) neither ignored nor blocked; the C
  // library keeps its own real-time ones to itself.
  for (const char *field : {"SigIgn:\t", "SigBlk:\t"}) {
    size_t at = r.out.find(field);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Signal n is bit n-1 of the hex mask, so an inherited SIGINT (2) would show as 0x2 in SigIgn.
    // The mask 0x7fffffff covers signals 1 to 31.
    unsigned long long bits = strtoull(r.out.c_str() + at + strlen(field), nullptr, 16);
    EXPECT_EQ(bits & 0x7fffffffull, 0u) << field << r.out;
  }
  EXPECT_TRUE(contains(r.out, "closed")) << r.out;
}

// No shell takes part here, so the spaces, the $(...) and the semicolon arrive as plain text, and
// echo merely joins its three arguments with spaces.
TEST(SysCommand, ArgumentVectorsReachTheProgramUnchanged) {
  const char *argv[] = {"/bin/echo", "a b", "$(touch /nonexistent)", "; x", nullptr};
  char *out = nullptr;
  EXPECT_EQ(ki::command_run_argv(argv, &out, 0xFFFFFFFFu, "echo"), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a b $(touch /nonexistent) ; x\n");
  kivo_mem_free(out);
  const char *missing[] = {"/nonexistent/program", nullptr};
  // Cleared because the old pointer has been freed, and a value other than null would count as
  // occupied.
  out = nullptr;
  EXPECT_LT(ki::command_run_argv(missing, &out, 0xFFFFFFFFu, "/nonexistent/program"), 0);
  // A program that cannot be started returns a negative value and still delivers a message, which
  // the caller has to free like any other output.
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "fail to run [/nonexistent/program]\n");
  kivo_mem_free(out);
}

}  // namespace
