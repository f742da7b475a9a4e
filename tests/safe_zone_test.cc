// The safe zone against a fake device: the model and MAC address come from
// the system module's seam, items go to a temporary directory or, for the
// model that keeps them in the boot loader's environment, through the
// stand-in environment tool into a temporary file.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_safe_zone.h"
#include "kivo_safe_zone_internal.h"
#include "kivo_sys.h"
#include "linux/kivo_sys_internal.h"
#include "sync_test_util.h"
#include "test_support.h"
#include "tls_test_setup.h"
#include "kivo_tlsu_interface.h"

namespace {

namespace ki = kivo::internal;
using kivo_test::contains;

// Drives the safe zone's write and read calls against a made-up device and checks the stored
// bytes, the log text and the failures. The fixture points the system module at a model and a MAC
// address, then points the safe zone at temporary paths; the item key depends on both, so changing
// either means going through `use_device` again. The model picks the store: this one uses the boot
// loader's environment, the other models used here use files. Later tests call the cipher
// library's entries directly, start helper processes that load broken cipher libraries, and run
// the command line tool.
constexpr char kEnvModel[] = "GWX7736";

using kivo_test::init_with_built_tls;

const testing::Environment *const safe_zone_env =
    testing::AddGlobalTestEnvironment(new kivo_test::BuiltTlsEnvironment);

// Shared by `fake_hwaddr` and the tests that change the address. `TearDown` puts back only the
// last byte and `g_have_mac`, so a test that changes another byte must restore it itself.
uint8_t g_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
bool g_have_mac = true;
// Interface 0 is the only one that answers. With `g_have_mac` false there is none, which is how a
// test plays a device whose network is not up yet.
bool fake_hwaddr(int index, uint8_t out[6]) {
  if (index != 0 || !g_have_mac) return false;
  memcpy(out, g_mac, 6);
  return true;
}

// Creates the parent directories of `path` and then the file. `path` must start with a slash,
// since it is appended to `root` as it is.
void write_at(const std::string &root, const std::string &path, const std::string &content) {
  std::string full = root + path;
  // The search starts behind the leading slash of `path`, so `root` itself must exist. For
  // "/root/sys/x" it makes root and then root/sys; the last part has no slash after it and is left
  // for the file. The result of `mkdir` is ignored because the directories already exist from the
  // second call on.
  for (size_t at = root.size() + 1; (at = full.find('/', at)) != std::string::npos; ++at)
    mkdir(full.substr(0, at).c_str(), 0755);
  kivo_test::write_file(full, content);
}

// Repeatable bytes: the same size and seed give the same string, so a test can build its data
// again instead of keeping it.
std::string pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // The unsigned arithmetic wraps at 32 bits, and the top eight bits become the byte. With seed
    // 0, x starts at 1, becomes 1103527590, and the first byte is 65, an 'A'.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Uses `lstat`, so a dangling link also counts as existing.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fake device of a chosen model, its store in a temporary directory.
class SafeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    env_file_ = dir_.file("fw_env");
    setenv("FW_ENV_FILE", env_file_.c_str(), 1);
    use_device("TESTMODEL");
  }
  // Runs before the fixture's members are destroyed, so neither module can be left with pointers
  // into them. The globals are restored because they outlive the fixture and would change the key
  // in the next test.
  void TearDown() override {
    g_have_mac = true;
    g_mac[5] = 0x55;
    ki::sys_reset_for_testing(nullptr);
    ki::safe_zone_reset_for_testing(nullptr);
    unsetenv("FW_ENV_FILE");
  }
  // Becomes a device of `model` with the MAC address in g_mac.
  bool use_device(const std::string &model) {
    write_at(dir_.path(), "/root/sys/class/dmi/id/product_name", model + "\n");
    root_ = dir_.path() + "/root";
    // The probe and the paths get bare pointers into strings of the fixture. That is why these
    // strings are members and not locals, and why a test that assigns one of them has to set the
    // pointer again.
    probe_.root = root_.c_str();
    probe_.cpuid_hypervisor = 0;
    probe_.hwaddr = fake_hwaddr;
    probe_.first_if_name = "eth0";
    // The system module is switched first, because the safe zone takes the model and MAC address
    // from it when it is reset below.
    ki::sys_reset_for_testing(&probe_);
    // Only named here, not created; tests rely on the directory being absent until a write
    // succeeds. The name is the same for each device within a test, so items outlive a change of
    // device.
    zone_ = dir_.file("zone");
    link_ = dir_.file("fw_setenv");
    paths_.dir = zone_.c_str();
    paths_.printenv = printenv_.c_str();
    paths_.setenv_link = link_.c_str();
    return ki::safe_zone_reset_for_testing(&paths_);
  }
  std::string item(const std::string &name) const { return zone_ + "/" + name; }
  // Writes `data` as `name` and reads it back; the text of a failure.
  std::string round_trip(const std::string &name, const std::string &data) {
    // An empty result means success, so callers compare with "" and a mismatch prints the reason.
    // No fixture member is touched, which lets several threads call this at once.
    if (kivo_safe_zone_write(name.c_str(), data.data(), static_cast<uint32_t>(data.size())) != 0)
      return "write failed";
    // The read allocates the buffer and the caller frees it with `kivo_mem_free`. The bytes are
    // copied out by length first, so data holding zero bytes compares correctly.
    void *buf = nullptr;
    uint32_t len = 0;
    if (kivo_safe_zone_read(name.c_str(), &buf, &len) != 0) return "read failed";
    std::string got(static_cast<char *>(buf), len);
    kivo_mem_free(buf);
    return got == data ? "" : "different bytes back";
  }
  // The log lines of a read of `name`, and whether it succeeded.
  std::string read_log(const std::string &name, bool *ok = nullptr) {
    kivo_test::CaptureStdout cap;
    void *buf = nullptr;
    uint32_t len = 0;
    int32_t rc = kivo_safe_zone_read(name.c_str(), &buf, &len);
    kivo_mem_free(buf);
    if (ok != nullptr) *ok = rc == 0;
    std::string log = cap.finish();
    // A read may only return 0 or a negative value, and a failed one must leave the buffer pointer
    // null. Only the pointer's value is looked at here, as the memory is already freed.
    EXPECT_TRUE(rc == 0 || (rc < 0 && buf == nullptr)) << log;
    return log;
  }

  kivo_test::TempDir dir_;
  std::string env_file_, root_, zone_, link_;
  std::string printenv_ = KIVO_FW_PRINTENV;
  ki::SysProbe probe_;
  ki::SafeZonePaths paths_;
};

TEST_F(SafeZone, FileItemsRoundTripFromOneByteToOneMebibyte) {
  // The seed is the size, so no two items hold the same pattern, and the rewrite of item100 below
  // can produce its data again.
  for (size_t size : {1u, 2u, 11u, 12u, 13u, 100u, 4096u, 65536u, 1u << 20}) {
    std::string name = "item" + std::to_string(size);
    std::string data = pattern(size, static_cast<unsigned>(size));
    EXPECT_EQ(round_trip(name, data), "") << size;
    // At rest the item is encrypted: it is longer than the data and does
    // not hold it.
    std::string stored = kivo_test::read_file(item(name));
    // The overhead is the same for each size, so there is no padding: 100 bytes are stored as 100
    // plus the overhead.
    EXPECT_EQ(stored.size(), size + TLSU_CIPHER_OVERHEAD) << size;
    // Shorter items are skipped because one or two bytes can turn up in the encrypted text by
    // chance; thirteen in a row practically cannot.
    if (size >= 13) EXPECT_EQ(stored.find(data.substr(0, 13)), std::string::npos) << size;
  }
  // Writing again replaces the item whole, with a fresh nonce.
  std::string first = kivo_test::read_file(item("item100"));
  // Size and seed match the loop's, so the plain bytes are identical and the difference in the
  // file can only come from the encryption.
  EXPECT_EQ(round_trip("item100", pattern(100, 100)), "");
  EXPECT_NE(kivo_test::read_file(item("item100")), first);
  // Five bytes over a hundred: a tail left from the longer item would make this read fail.
  EXPECT_EQ(round_trip("item100", "short"), "");
}

TEST_F(SafeZone, BootLoaderItemsRoundTripFromOneByteToSixtyFourKibibytes) {
  ASSERT_TRUE(use_device(kEnvModel));
  EXPECT_EQ(kivo_sys_get_safezone_directory(), nullptr);
  for (size_t size : {1u, 12u, 13u, 1000u, 65536u}) {
    std::string name = "var" + std::to_string(size);
    EXPECT_EQ(round_trip(name, pattern(size, static_cast<unsigned>(size))), "") << size;
  }
  // The variables are in the environment file as Base64 text, no files.
  std::string env = kivo_test::read_file(env_file_);
  // The leading newline ties the match to the start of a line, so a longer name ending in var13
  // would not do.
  EXPECT_TRUE(contains(env, "\nvar13=")) << env.substr(0, 200);
  EXPECT_FALSE(exists(zone_));
  // A name a shell would interpret reaches the tool as it is.
  EXPECT_EQ(round_trip("a;b$(touch${IFS}x)`y`|z", "value"), "");
  EXPECT_TRUE(contains(kivo_test::read_file(env_file_), "\na;b$(touch${IFS}x)`y`|z="));
  // Too much for one argument of the tool.
  std::string big = pattern(100 * 1024);
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("big", big.data(), static_cast<uint32_t>(big.size())), 0);
  EXPECT_TRUE(contains(cap.finish(), "too large for the boot loader environment"));
}

TEST_F(SafeZone, ZeroByteItemIsStoredEmptyAndCannotBeReadBack) {
  EXPECT_EQ(kivo_safe_zone_write("empty", nullptr, 0), 0);
  EXPECT_TRUE(exists(item("empty")));
  // The file holds no bytes at all, not even the cipher's overhead, so there is nothing the read
  // could decrypt.
  EXPECT_EQ(kivo_test::read_file(item("empty")), "");
  // Starts as the opposite of the expected answer, so a helper that never set it would be noticed.
  bool ok = true;
  EXPECT_TRUE(contains(read_log("empty", &ok), "failed to read [empty]!"));
  EXPECT_FALSE(ok);
  // A null buffer with bytes is refused.
  EXPECT_LT(kivo_safe_zone_write("x", nullptr, 1), 0);
  // In the boot loader's environment there is nothing to encode.
  ASSERT_TRUE(use_device(kEnvModel));
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("empty", "", 0), 0);
  EXPECT_TRUE(contains(cap.finish(), "failed to encode base64!"));
}

TEST_F(SafeZone, ChangedCutOrForeignItemsFailToDecrypt) {
  std::string data = pattern(300);
  ASSERT_EQ(round_trip("secret", data), "");
  const std::string good = kivo_test::read_file(item("secret"));
  struct Case {
    const char *what;
    std::string stored;
  };
  std::vector<Case> cases;
  // The offsets run from the version byte at 0 through the front part into the encrypted data and
  // end at the last byte, so a change must be noticed wherever it lands.
  for (size_t at : {size_t{0}, size_t{1}, size_t{12}, size_t{13}, size_t{150}, good.size() - 1}) {
    std::string s = good;
    // An exclusive or with one set bit changes the byte whatever its value was; assigning a fixed
    // value could hit the one already there.
    s[at] = static_cast<char>(s[at] ^ 0x04);
    cases.push_back({"flipped bit", s});
  }
  cases.push_back({"last byte cut", good.substr(0, good.size() - 1)});
  cases.push_back({"cut to the header", good.substr(0, 20)});
  cases.push_back({"bytes added", good + "x"});
  for (const Case &c : cases) {
    // Goes around the safe zone and puts the damaged bytes straight into the store.
    kivo_test::write_file(item("secret"), c.stored);
    bool ok = true;
    std::string log = read_log("secret", &ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(contains(log, "failed to decrypt data!")) << c.what << "\n" << log;
  }
  // Written on this device, read on one with another MAC address or model.
  kivo_test::write_file(item("secret"), good);
  // The empty log shows that the restored item reads without complaint, so the failures below come
  // from the changed device alone.
  EXPECT_EQ(read_log("secret"), "");
  g_mac[5] = 0x56;
  // Changing `g_mac` is not enough; the reset in `use_device` makes the safe zone drop the key it
  // built from the old address.
  ASSERT_TRUE(use_device("TESTMODEL"));
  EXPECT_TRUE(contains(read_log("secret"), "failed to decrypt data!"));
  g_mac[5] = 0x55;
  ASSERT_TRUE(use_device("OTHERMODEL"));
  EXPECT_TRUE(contains(read_log("secret"), "failed to decrypt data!"));
  // Back on the first device the same file must read again, which shows that the failed reads did
  // not damage or remove it.
  ASSERT_TRUE(use_device("TESTMODEL"));
  bool ok = false;
  read_log("secret", &ok);
  EXPECT_TRUE(ok);
}

TEST_F(SafeZone, ChangedBootLoaderVariableFailsToDecrypt) {
  ASSERT_TRUE(use_device(kEnvModel));
  ASSERT_EQ(round_trip("v", pattern(64)), "");
  std::string env = kivo_test::read_file(env_file_);
  size_t at = env.find("v=") + 10;
  // Position 10 is the ninth character of the value, behind "v=" and eight others. Swapping it for
  // another Base64 letter keeps the text decodable, so the error has to come from the decryption
  // and not from the decoder.
  env[at] = env[at] == 'A' ? 'B' : 'A';
  kivo_test::write_file(env_file_, env);
  EXPECT_TRUE(contains(read_log("v"), "failed to decrypt data!"));
  // A value that is not Base64 at all, and an empty one.
  kivo_test::write_file(env_file_, "v=\n");
  EXPECT_TRUE(contains(read_log("v"), "failed to read [v]!"));
}

TEST_F(SafeZone, MissingItemsGiveTheStoresMessages) {
  EXPECT_TRUE(contains(read_log("never"), "file [" + item("never") + "] is not exist!"));
  ASSERT_TRUE(use_device(kEnvModel));
  EXPECT_TRUE(contains(read_log("never"), "fw_printenv failed, rc = [1], output = []"));
  // The tool missing: reads and writes fail.
  printenv_ = dir_.file("no-such-tool");
  // `printenv_` has to be assigned before this call, which copies its pointer into the paths and
  // resets the safe zone.
  ASSERT_TRUE(use_device(kEnvModel));
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  std::string log = read_log("never");
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  // The expected line names /usr/sbin/fw_printenv although `printenv_` points elsewhere, so it
  // cannot be compared with the path in use.
  EXPECT_TRUE(
      contains(log, "RVOF(kivo_file_is_exist( \"/usr/sbin/fw_printenv\" ),KIVO_ERRLN) failed"))
      << log;
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("x", "1", 1), 0);
  EXPECT_TRUE(contains(cap.finish(), "fw_printenv is needed!"));
}

TEST_F(SafeZone, InvalidNamesAreRefusedAndNestedNamesMakeDirectories) {
  // One more than the 255 bytes Linux file systems commonly allow for a name; a name of exactly
  // 255 has to work further down.
  std::string long_component(256, 'c');
  std::string long_path;
  while (long_path.size() < 4100) long_path += std::string(200, 'p') + "/";
  // Each turn adds 201 characters, so the loop stops after 21 turns at 4221, beyond the usual path
  // limit of 4096 with each part short enough. The final "x" keeps the path from being refused
  // merely for ending in a slash.
  long_path += "x";
  for (const std::string &name :
       {std::string(""), std::string("/abs"), std::string("."), std::string(".."),
        std::string("../up"), std::string("a/../b"), std::string("./a"), std::string("a/."),
        std::string("a/"), std::string("a//b"), long_component, long_path}) {
    EXPECT_LT(kivo_safe_zone_write(name.c_str(), "1", 1), 0) << name;
    EXPECT_LT(kivo_safe_zone_read(name.c_str(), nullptr, nullptr), 0) << name;
  }
  {
    kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
    kivo_test::CaptureStdout cap;
    EXPECT_LT(kivo_safe_zone_write(nullptr, "1", 1), 0);
    EXPECT_LT(kivo_safe_zone_read(nullptr, nullptr, nullptr), 0);
    std::string log = cap.finish();
    kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
    EXPECT_TRUE(contains(log, "RVON(file_name,KIVO_ERRLN) failed")) << log;
  }
  // This is where "../up" would land if it were resolved from the store directory.
  EXPECT_FALSE(exists(dir_.file("up")));
  EXPECT_FALSE(exists(zone_)) << "nothing was created for a refused name";

  EXPECT_EQ(round_trip("a/b/c", "nested"), "");
  EXPECT_EQ(round_trip(std::string(255, 'n'), "longest component"), "");
  EXPECT_EQ(round_trip(".hidden", "dot file"), "");
  struct stat st;
  ASSERT_EQ(stat(item("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(item("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A read with no place for the bytes only checks the item.
  EXPECT_EQ(kivo_safe_zone_read("a/b/c", nullptr, nullptr), 0);

  // Variable names may not hold what the environment file uses itself.
  ASSERT_TRUE(use_device(kEnvModel));
  for (const char *name : {"a=b", "a b", "a\nb", ""})
    EXPECT_LT(kivo_safe_zone_write(name, "1", 1), 0) << name;
  // The writes before the switch of device went to files, so the environment file would exist only
  // if a refused name had reached the tool.
  EXPECT_FALSE(exists(env_file_));
}

// A name of components of at most 255 characters whose item path has
// exactly `path_len` characters; its last component has `last` characters.
std::string name_for_path(size_t dir_len, size_t path_len, size_t last) {
  size_t left = path_len - dir_len - 1 - last;  // before the last component
  std::string name;
  while (left > 0) {
    size_t n = std::min<size_t>(left - 1, 200);  // each with its slash
    if (left - 1 - n == 1) --n;                  // never a remainder of a bare slash
    name += std::string(n, 'd') + "/";
    left -= n + 1;
  }
  return name + std::string(last, 'f');
}

TEST_F(SafeZone, AnItemPathOf4095CharactersIsTheLongest) {
  for (size_t last : {1u, 255u}) {
    std::string name = name_for_path(zone_.size(), 4095, last);
    ASSERT_EQ(item(name).size(), 4095u);
    EXPECT_EQ(round_trip(name, "deep"), "") << "last component of " << last;
    std::string over = name_for_path(zone_.size(), 4096, last);
    ASSERT_EQ(item(over).size(), 4096u);
    int32_t wrote, read;
    {
      kivo_test::CaptureStdout quiet;
      wrote = kivo_safe_zone_write(over.c_str(), "1", 1);
      read = kivo_safe_zone_read(over.c_str(), nullptr, nullptr);
    }
    EXPECT_LT(wrote, 0) << last;
    EXPECT_LT(read, 0) << last;
  }
}

TEST_F(SafeZone, ABootLoaderVariableIsNeverTakenForAnother) {
  ASSERT_TRUE(use_device(kEnvModel));
  ASSERT_EQ(round_trip("abc", "value of abc"), "");
  // A tool that answers with every variable it knows, whatever was asked.
  printenv_ = dir_.file("printenv_all");
  kivo_test::write_file(printenv_, "#!/bin/sh\ncat \"$FW_ENV_FILE\"\n");
  ASSERT_EQ(chmod(printenv_.c_str(), 0755), 0);
  ASSERT_TRUE(use_device(kEnvModel));
  void *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kivo_safe_zone_read("abc", &buf, &len), 0);  // the tool works
  EXPECT_EQ(std::string(static_cast<char *>(buf), len), "value of abc");
  kivo_mem_free(buf);
  buf = nullptr;
  int32_t rc;
  {
    kivo_test::CaptureStdout quiet;
    rc = kivo_safe_zone_read("ab", &buf, &len);
  }
  EXPECT_LT(rc, 0);
  EXPECT_EQ(buf, nullptr) << std::string(static_cast<char *>(buf), len);
  kivo_mem_free(buf);
}

TEST_F(SafeZone, ItemsAreReplacedWholeWithoutFollowingLinks) {
  ASSERT_EQ(round_trip("item", "old"), "");
  // A link at the item's place is replaced, its target left alone.
  std::string victim = dir_.file("victim");
  kivo_test::write_file(victim, "untouched");
  unlink(item("item").c_str());
  // Opening the item's path for writing would follow this link and overwrite the victim.
  ASSERT_EQ(symlink(victim.c_str(), item("item").c_str()), 0);
  EXPECT_EQ(round_trip("item", "new"), "");
  EXPECT_EQ(kivo_test::read_file(victim), "untouched");
  struct stat st;
  // `lstat` looks at the entry itself. `stat` would follow a surviving link and report the
  // victim's regular file, hiding the mistake.
  ASSERT_EQ(lstat(item("item").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // An existing item keeps its mode.
  chmod(item("item").c_str(), 0640);
  // 0640 differs from the 0600 a new item gets, so the check below can tell a kept mode from a
  // default one.
  EXPECT_EQ(round_trip("item", "newer"), "");
  ASSERT_EQ(stat(item("item").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A write that cannot take the item's place fails and leaves nothing.
  ASSERT_EQ(mkdir(item("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(item("dir/inner").c_str(), 0700), 0);
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("dir", "x", 1), 0);
  EXPECT_TRUE(contains(cap.finish(), "failed to write file [" + item("dir") + "]"));
  std::vector<std::string> left;
  // Both the store and the directory in the way are listed, with dot files, because a leftover
  // temporary file could be in either.
  for (const char *d : {"", "/dir"}) {
    std::string listing = kivo_test::run_program({"/bin/ls", "-A", zone_ + d}).output;
    left.push_back(listing);
  }
  EXPECT_EQ(left[0], "dir\nitem\n");
  EXPECT_EQ(left[1], "inner\n");
}

// Item names are not authenticated, so the directory's permissions are what
// protects them: one that others may write into is not used at all.
TEST_F(SafeZone, ADirectoryOthersMayWriteIntoHoldsNoItems) {
  ASSERT_EQ(round_trip("item", "private"), "");
  // A copied item reads back under its new name: the name is not bound.
  ASSERT_EQ(round_trip("other", "the other's"), "");
  kivo_test::write_file(item("item"), kivo_test::read_file(item("other")));
  void *buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(kivo_safe_zone_read("item", &buf, &len), 0);
  EXPECT_EQ(std::string(static_cast<char *>(buf), len), "the other's");
  kivo_mem_free(buf);

  struct {
    const char *what;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"group-writable", 0770, 0},
               {"world-writable", 0777, 0},
               {"sticky", 01777, 0},
               {"another user's", 0700, 65534}};
  for (const auto &c : cases) {
    if (c.owner != 0 && geteuid() != 0) continue;
    ASSERT_EQ(chmod(zone_.c_str(), c.mode), 0);
    ASSERT_EQ(chown(zone_.c_str(), c.owner == 0 ? geteuid() : c.owner, (gid_t)-1), 0);
    std::string log;
    {
      kivo_test::CaptureStdout cap;
      EXPECT_TRUE(use_device("TESTMODEL"));
      EXPECT_LT(kivo_safe_zone_write("new", "x", 1), 0) << c.what;
      EXPECT_LT(kivo_safe_zone_read("item", nullptr, nullptr), 0) << c.what;
      log = cap.finish();
    }
    EXPECT_TRUE(contains(log, "safe zone directory " + zone_)) << c.what << ": " << log;
    EXPECT_TRUE(contains(log, "; no items")) << log;
    EXPECT_FALSE(exists(item("new"))) << c.what;
  }
  ASSERT_EQ(chown(zone_.c_str(), geteuid(), (gid_t)-1), 0);
  ASSERT_EQ(chmod(zone_.c_str(), 0700), 0);
  ASSERT_TRUE(use_device("TESTMODEL"));
  EXPECT_EQ(round_trip("new", "fine again"), "");
}

// A writer killed half-way leaves no temporary file behind; one that
// did (a file system without unnamed files) is removed at start.
KIVO_TEST_HELPER(safe_zone_writer) {
  if (argc < 2) return 100;
  if (!init_with_built_tls()) return 102;
  ki::SysProbe probe;
  std::string root = argv[1];
  probe.root = root.c_str();
  probe.cpuid_hypervisor = 0;
  probe.hwaddr = fake_hwaddr;
  probe.first_if_name = "eth0";
  ki::sys_reset_for_testing(&probe);
  ki::SafeZonePaths paths;
  paths.dir = argv[0];
  if (!ki::safe_zone_reset_for_testing(&paths)) return 101;
  std::string big = pattern(4 << 20);
  printf("writing\n");
  fflush(stdout);
  for (;;) kivo_safe_zone_write("big", big.data(), static_cast<uint32_t>(big.size()));
}

std::vector<std::string> temporaries_in(const std::string &dir) {
  std::vector<std::string> names;
  std::string listing = kivo_test::run_program({"/bin/ls", "-A", dir}).output;
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    std::string name = listing.substr(at, nl - at);
    if (name.rfind(".safezone.", 0) == 0) names.push_back(name);
    at = nl == std::string::npos ? listing.size() : nl + 1;
  }
  return names;
}

TEST_F(SafeZone, KilledWritersLeaveNoTemporaryFiles) {
  ASSERT_EQ(round_trip("big", "first"), "");
  const int kills = kivo_test::kSanitized ? 5 : 20;
  for (int i = 0; i < kills; ++i) {
    // The helper writes for about (i % 5 + 1) * 20 ms before it is killed.
    kivo_test::ProcResult r =
        kivo_test::run_helper("safe_zone_writer", {zone_, root_}, {}, 40 + (i % 5) * 20);
    EXPECT_TRUE(r.timed_out) << r.output;
  }
  EXPECT_LE(temporaries_in(zone_).size(), 2u);  // only an unlucky kill between link and rename

  // Left by writers that are gone: removed at start, in subdirectories too;
  // a live writer's stays.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  char dead_name[64], live_name[64];
  snprintf(dead_name, sizeof(dead_name), ".safezone.%x%08x", (unsigned)dead, 0x1234abcdu);
  snprintf(live_name, sizeof(live_name), ".safezone.%x%08x", (unsigned)getpid(), 0x1234abcdu);
  ASSERT_EQ(mkdir(item("sub").c_str(), 0700), 0);
  kivo_test::write_file(item(dead_name), "stale");
  kivo_test::write_file(item(std::string("sub/") + dead_name), "stale");
  kivo_test::write_file(item(live_name), "in progress");
  {
    kivo_test::CaptureStdout cap;
    ASSERT_TRUE(use_device("TESTMODEL"));
    cap.finish();
  }
  EXPECT_FALSE(exists(item(dead_name)));
  EXPECT_FALSE(exists(item(std::string("sub/") + dead_name)));
  EXPECT_TRUE(exists(item(live_name)));
  EXPECT_EQ(temporaries_in(zone_), std::vector<std::string>{live_name});
  unlink(item(live_name).c_str());
  bool ok = false;
  read_log("big", &ok);
  EXPECT_TRUE(ok);  // the item is whole, old or new
}

TEST_F(SafeZone, SetenvLinkIsMadeWithoutFollowingAPlantedOne) {
  ASSERT_TRUE(use_device(kEnvModel));
  std::string victim_dir = dir_.file("victim_dir");
  ASSERT_EQ(mkdir(victim_dir.c_str(), 0700), 0);
  std::string victim_file = dir_.file("victim_file");
  kivo_test::write_file(victim_file, "untouched");
  // The three cases are a link to a directory, to a file and to nothing. Following the first would
  // put the new link inside the directory, which is why its listing must be empty afterwards.
  for (const std::string &planted : {victim_dir, victim_file, dir_.file("nothing")}) {
    unlink(link_.c_str());
    ASSERT_EQ(symlink(planted.c_str(), link_.c_str()), 0);
    EXPECT_EQ(round_trip("v", "value"), "") << planted;
    // `readlink` adds no terminator; the zeroed array and the byte held back supply it.
    char named[4096] = {};
    ASSERT_GT(readlink(link_.c_str(), named, sizeof(named) - 1), 0);
    // The fw_setenv name leads to the same program as fw_printenv.
    EXPECT_EQ(std::string(named), printenv_);
  }
  EXPECT_EQ(kivo_test::run_program({"/bin/ls", "-A", victim_dir}).output, "");
  EXPECT_EQ(kivo_test::read_file(victim_file), "untouched");
  // A regular file in its place is replaced too.
  unlink(link_.c_str());
  // This script reports success without storing anything. Had it been run, the read would return
  // the loop's "value" and not "again".
  kivo_test::write_file(link_, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(round_trip("v", "again"), "");
  // Where no link can be made, the write fails.
  link_ = dir_.file("no-such-dir/fw_setenv");
  // The assignment above may have moved the string, so the old pointer must not be used again.
  paths_.setenv_link = link_.c_str();
  ASSERT_TRUE(ki::safe_zone_reset_for_testing(&paths_));
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("v", "1", 1), 0);
  EXPECT_TRUE(contains(cap.finish(), "failed to create symbol link for fw_setenv!"));
}

TEST_F(SafeZone, FailingSetenvIsReported) {
  ASSERT_TRUE(use_device(kEnvModel));
  // The stand-in refuses to run without its file.
  unsetenv("FW_ENV_FILE");
  kivo_test::CaptureStdout cap;
  EXPECT_LT(kivo_safe_zone_write("v", "1", 1), 0);
  EXPECT_TRUE(contains(cap.finish(), "fw_setenv failed, rc = [1], output = []"));
}

TEST_F(SafeZone, SerialNumberIsReadOnceAndRetriedWhileMissing) {
  EXPECT_EQ(kivo_sys_get_serial_number(), nullptr);
  // Asking twice shows that a failed lookup is not remembered, or the write below would come too
  // late.
  EXPECT_EQ(kivo_sys_get_serial_number(), nullptr);
  // The length leaves out the terminator, yet the text comes back as a C string, so the getter has
  // to end it itself.
  ASSERT_EQ(kivo_safe_zone_write(".SERIAL_NUMBER", "SN-0042", 7), 0);
  const char *sn = kivo_sys_get_serial_number();
  ASSERT_NE(sn, nullptr);
  EXPECT_STREQ(sn, "SN-0042");
  // Cached: a changed or removed item is not read again.
  ASSERT_EQ(kivo_safe_zone_write(".SERIAL_NUMBER", "SN-9999", 7), 0);
  // Compares pointers, not text: earlier callers may still hold the string, so it must stay where
  // it is.
  EXPECT_EQ(kivo_sys_get_serial_number(), sn);
  unlink(item(".SERIAL_NUMBER").c_str());
  EXPECT_STREQ(kivo_sys_get_serial_number(), "SN-0042");
  // The same from the boot loader's environment.
  ASSERT_TRUE(use_device(kEnvModel));
  // The reset dropped the cached number, and this store has none yet.
  EXPECT_EQ(kivo_sys_get_serial_number(), nullptr);
  ASSERT_EQ(kivo_safe_zone_write(".SERIAL_NUMBER", "GW-1", 4), 0);
  EXPECT_STREQ(kivo_sys_get_serial_number(), "GW-1");
}

TEST_F(SafeZone, WithoutAMacAddressItemsWaitForIt) {
  g_have_mac = false;
  std::string log;
  {
    kivo_test::CaptureStdout cap;
    // The library still starts, with one WARN and no ERROR; items cannot
    // move without the device key.
    EXPECT_TRUE(use_device("TESTMODEL"));
    std::string start = cap.finish();
    EXPECT_TRUE(
        contains(start, "safe zone items are unavailable until the device key can be built"))
        << start;
    EXPECT_FALSE(contains(start, ".error")) << start;
  }
  {
    kivo_test::CaptureStdout cap;
    EXPECT_LT(kivo_safe_zone_write("item", "1", 1), 0);
    log = cap.finish();
  }
  EXPECT_TRUE(contains(log, "failed to fetch MAC address!")) << log;
  EXPECT_TRUE(contains(log, "failed to encrypt data")) << log;
  EXPECT_FALSE(exists(item("item")));
  // Once the interface is there, the key is built on first use.
  g_have_mac = true;
  EXPECT_EQ(round_trip("item", "later"), "");
  ASSERT_TRUE(use_device("TESTMODEL"));
  bool ok = false;
  read_log("item", &ok);
  EXPECT_TRUE(ok) << "the same key as one built at start";
}

TEST_F(SafeZone, DecryptedBytesAndTheKeyTextAreNeverLogged) {
  const std::string marker = "PLAINTEXT-MARKER-0123456789";
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  std::string log;
  {
    kivo_test::CaptureStdout cap;
    EXPECT_EQ(round_trip("m", marker), "");
    ASSERT_TRUE(use_device(kEnvModel));
    EXPECT_EQ(round_trip("m", marker), "");
    log = cap.finish();
  }
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  // These two lines prove that the detailed messages were captured; without them the checks for
  // absent text would pass on an empty log.
  EXPECT_TRUE(contains(log, "encrypted_buf_len = [")) << log;
  EXPECT_TRUE(contains(log, "out_buf_len = [")) << log;
  EXPECT_FALSE(contains(log, marker));
  // The model and the MAC address in hex, joined by an underscore, for both devices used above.
  EXPECT_FALSE(contains(log, "TESTMODEL_001122334455"));
  EXPECT_FALSE(contains(log, "GWX7736_001122334455"));
}

TEST_F(SafeZone, DifferentItemsMoveInParallel) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector never changes size, so no lock is needed;
  // the result is read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 20; ++i) {
        // Three names per thread, so each item is rewritten several times with other sizes and
        // bytes, while no two threads share an item or a directory.
        std::string name = "t" + std::to_string(t) + "/" + std::to_string(i % 3);
        if (!round_trip(name, pattern(100 + i, t * 100 + i)).empty()) ++failures[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- the cipher entries and the library binding ---------------------------

TEST(SafeZoneCipher, EntriesNeedRoomAndAuthenticate) {
  void *lib = dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto get = reinterpret_cast<tlsu_if_get_fn>(dlsym(lib, "tlsu_if_get"));
  ASSERT_NE(get, nullptr);
  tlsu_if_t ops;
  memset(&ops, 0, sizeof(ops));
  // The caller states the size of its table before asking the library to fill it.
  ops.cb = sizeof(ops);
  ASSERT_EQ(get(&ops), 0);
  ASSERT_NE(ops.tls_encrypt, nullptr);
  ASSERT_NE(ops.tls_decrypt, nullptr);
  uint8_t in[16] = "0123456789abcde", a[64], b[64], out[64];
  // Not enough room: nothing.
  EXPECT_EQ(ops.tls_encrypt("k", in, 16, a, 16 + TLSU_CIPHER_OVERHEAD - 1), 0u);
  EXPECT_EQ(ops.tls_encrypt("", in, 16, a, sizeof(a)), 0u);
  EXPECT_EQ(ops.tls_encrypt(nullptr, in, 16, a, sizeof(a)), 0u);
  ASSERT_EQ(ops.tls_encrypt("k", in, 16, a, sizeof(a)), 16 + TLSU_CIPHER_OVERHEAD);
  ASSERT_EQ(ops.tls_encrypt("k", in, 16, b, sizeof(b)), 16 + TLSU_CIPHER_OVERHEAD);
  EXPECT_EQ(a[0], TLSU_CIPHER_VERSION);
  EXPECT_NE(memcmp(a, b, 16 + TLSU_CIPHER_OVERHEAD), 0) << "a fresh nonce each time";
  EXPECT_EQ(ops.tls_decrypt("k", a, 16 + TLSU_CIPHER_OVERHEAD, out, 15), 0u);
  // The keys differ only in case, and the wrong one has to give nothing rather than wrong bytes.
  EXPECT_EQ(ops.tls_decrypt("K", a, 16 + TLSU_CIPHER_OVERHEAD, out, sizeof(out)), 0u);
  ASSERT_EQ(ops.tls_decrypt("k", a, 16 + TLSU_CIPHER_OVERHEAD, out, sizeof(out)), 16u);
  EXPECT_EQ(memcmp(out, in, 16), 0);
  // An empty item encrypts, but reads back as nothing.
  ASSERT_EQ(ops.tls_encrypt("k", nullptr, 0, a, TLSU_CIPHER_OVERHEAD), TLSU_CIPHER_OVERHEAD);
  // The data length would be 0, which is also the failure value, so callers cannot tell the two
  // apart.
  EXPECT_EQ(ops.tls_decrypt("k", a, TLSU_CIPHER_OVERHEAD, out, sizeof(out)), 0u);
  dlclose(lib);
}

KIVO_TEST_HELPER(safe_zone_binding) {
  // argv[0]: the store directory, holding an item "good" made with the
  // working library.
  kivo_test::TempDir root;
  write_at(root.path(), "/sys/class/dmi/id/product_name", "TESTMODEL\n");
  ki::SysProbe probe;
  probe.root = root.path().c_str();
  probe.cpuid_hypervisor = 0;
  probe.hwaddr = fake_hwaddr;
  probe.first_if_name = "eth0";
  // The fake device is in place before `kivo_init`, so the start already sees its model and
  // address.
  ki::sys_reset_for_testing(&probe);
  bool started = kivo_init();
  ki::SafeZonePaths paths;
  paths.dir = argc > 0 ? argv[0] : nullptr;
  // The reset stands on the left of `&&`, so it runs even when the start failed.
  started = ki::safe_zone_reset_for_testing(&paths) && started;
  printf("RESULT init=%d\n", started ? 1 : 0);
  printf("RESULT write=%d\n", kivo_safe_zone_write("new", "abc", 3) == 0 ? 1 : 0);
  printf("RESULT read=%d\n", kivo_safe_zone_read("good", nullptr, nullptr) == 0 ? 1 : 0);
  // Pushes the results out before the shutdown, so they reach the parent even if that goes wrong.
  // The exit code stays 0 in any case; the RESULT lines carry the outcome.
  fflush(stdout);
  kivo_uninit();
  return 0;
}

TEST(SafeZoneBinding, WithoutAWorkingCipherEveryItemFails) {
  kivo_test::TempDir zone;
  {
    auto r = kivo_test::run_helper("safe_zone_binding", {zone.path()},
                                   {std::string("LD_LIBRARY_PATH=") + KIVO_TLSU_DIR});
    ASSERT_TRUE(contains(r.output, "RESULT write=1")) << r.output;
    // The item written by the working library becomes the "good" one that later runs read. Each
    // helper plays the same model and address, so it stays readable for them.
    rename((zone.path() + "/new").c_str(), (zone.path() + "/good").c_str());
  }
  struct Case {
    std::string dir;
    bool works;
    const char *error;  // expected at start, or null
  };
  kivo_test::TempDir empty;
  // The loader takes LD_LIBRARY_PATH from the environment at process start, so each library needs
  // a process of its own. A null error means that no particular start message is expected, as with
  // the empty directory.
  for (const Case &k : std::vector<Case>{
           {KIVO_TLSU_DIR, true, nullptr},
           {empty.path(), false, nullptr},
           {KIVO_TLSU_NOENTRY_DIR, false, "no tlsu_if_get function in library"},
           {KIVO_TLSU_FAILING_DIR, false, "tlsu_if_get failed, rc = [-5]"},
           {KIVO_TLSU_NOCIPHER_DIR, false, nullptr},
           {KIVO_TLSU_CIPHERFAILS_DIR, false, nullptr},
       }) {
    auto r =
        kivo_test::run_helper("safe_zone_binding", {zone.path()}, {"LD_LIBRARY_PATH=" + k.dir});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The library must start even without a usable cipher; only the items fail.
    EXPECT_TRUE(contains(r.output, "RESULT init=1")) << k.dir << "\n" << r.output;
    const char *bit = k.works ? "1" : "0";
    EXPECT_TRUE(contains(r.output, std::string("RESULT write=") + bit)) << k.dir << r.output;
    EXPECT_TRUE(contains(r.output, std::string("RESULT read=") + bit)) << k.dir << r.output;
    if (!k.works) {
      EXPECT_TRUE(contains(r.output, "failed to encrypt data")) << r.output;
      EXPECT_TRUE(contains(r.output, "failed to decrypt data!")) << r.output;
    }
    if (k.error != nullptr) EXPECT_TRUE(contains(r.output, k.error)) << r.output;
  }
}

// ---- the kivo tool ----------------------------------------------------------

#ifdef KIVO_TOOL_FILE  // the tool is not built in every configuration
TEST(SafeZoneTool, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Exit code 2 stands for a command line that is wrong; the last case is well formed but names an
  // item the safe zone refuses, which gives 1.
  for (const Case &c : std::vector<Case>{{{"safe-zone"}, 2},
                                         {{"safe-zone", "list"}, 2},
                                         {{"safe-zone", "write"}, 2},
                                         {{"safe-zone", "read"}, 2},
                                         {{"safe-zone", "read", "a", "b"}, 2},
                                         {{"safe-zone", "--bogus", "read", "a"}, 2},
                                         {{"safe-zone", "read", "../x"}, 1}}) {
    std::vector<std::string> argv = {KIVO_TOOL_FILE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kivo_test::run_program(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_TRUE(contains(r.output, "kivo safe-zone: ")) << r.output;
  }
}
#endif

}  // namespace
