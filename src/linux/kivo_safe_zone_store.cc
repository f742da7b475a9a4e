// The safe zone's stores. Files are replaced whole through a temporary file
// beside them. Boot-loader variables go through the environment tool, which
// sets when started under the name fw_setenv: that name is a link we make
// ourselves, without following anything already at its place, and check
// before running it. The tools get their arguments as a vector, never
// through a shell.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kivo_dir.h"
#include "kivo_file.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_safe_zone_internal.h"
#include "kivo_sys_internal.h"
#include "kivo_util.h"

namespace ki = kivo::internal;

namespace {

// Keeps items in two stores: a file that is replaced whole, and a boot-loader variable that is
// reached by running a helper program. A file write goes to a fresh temporary name in the same
// directory, is synced, and is then renamed over the target, so a reader sees the old content or
// the new. A variable write first checks that the tool exists, then puts the link in place, and
// runs the link with the data as base64 text. A read runs the tool directly and turns its
// "name=value" line back into bytes. Names are judged by a separate check which the put and get
// functions do not call themselves.
constexpr char kPrintenv[] = "/usr/sbin/fw_printenv";
constexpr char kSetenvLink[] = "/tmp/fw_setenv";
constexpr size_t kComponentMax = 255;
// One argument of a program is limited to 128 KiB with its terminator.
constexpr size_t kArgMax = 128 * 1024 - 1;

// A name for a temporary entry in a directory: ".<tag>.<pid><random>".
std::string temp_name(const char *tag) {
  unsigned random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) random = 0;
  char name[48];
  snprintf(name, sizeof(name), ".%s.%x%08x", tag, static_cast<unsigned>(getpid()), random);
  return name;
}

// A name for a temporary entry beside `path`: "<dir>/.<tag>.<pid><random>".
std::string temp_beside(const std::string &path, const char *tag) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return dir + "/" + temp_name(tag);
}

const char *printenv_path(const ki::SafeZonePaths &p) {
  return p.printenv != nullptr ? p.printenv : kPrintenv;
}

// Makes `link` a link to `target`: made under a temporary name and renamed
// into place, so whatever was planted there is replaced, never followed;
// then checked to be ours and to name `target`.
bool make_link(const std::string &target, const std::string &link) {
  std::string temp;
  int err = EEXIST;
  // Only a taken name is worth another try, and each try draws a new one. Any other error ends the
  // loop, and after eight taken names the link is given up.
  for (int i = 0; i < 8 && err == EEXIST; ++i) {
    temp = temp_beside(link, "fw_setenv");
    err = symlink(target.c_str(), temp.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) {
    KIVO_DEBUG("symlink %s failed, error = %d (%s)", temp.c_str(), err, strerror(err));
    return false;
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    err = errno;
    unlink(temp.c_str());
    KIVO_DEBUG("rename to %s failed, error = %d (%s)", link.c_str(), err, strerror(err));
    return false;
  }
  struct stat st;
  // lstat looks at the link itself, where stat would report on the file it leads to. The owner
  // must be the effective user of this process.
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return false;
  char named[PATH_MAX];
  ssize_t n = readlink(link.c_str(), named, sizeof(named));
  // readlink writes no terminator, so the length is compared first and then exactly that many
  // bytes. A target cut short by the buffer fails on the length.
  return n >= 0 && static_cast<size_t>(n) == target.size() &&
         memcmp(named, target.data(), target.size()) == 0;
}

constexpr char kTempTag[] = "safezone";
constexpr int kMaxDepth = 16;

// The writer's process id in a temporary name ".safezone.<pid><8 random>"
// (both hexadecimal), or 0 for any other name.
pid_t temp_writer(const char *name) {
  static const char kPrefix[] = ".safezone.";
  size_t plen = sizeof(kPrefix) - 1;
  if (strncmp(name, kPrefix, plen) != 0) return 0;
  const char *hex = name + plen;
  size_t n = strlen(hex);
  if (n <= 8 || n > 16) return 0;
  unsigned long pid = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = ki::xdigit_value(static_cast<unsigned char>(hex[i]));
    if (v < 0) return 0;
    if (i < n - 8) pid = pid * 16 + static_cast<unsigned long>(v);
  }
  return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// Removes, in `dir` and its subdirectories, the temporary files of ours
// whose writer is gone (killed between creating and renaming them).
void remove_stale_in(const char *dir, int depth) {
  if (depth > kMaxDepth) return;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR *d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  for (struct dirent *e; (e = readdir(d)) != nullptr;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::string sub = std::string(dir) + "/" + e->d_name;
      remove_stale_in(sub.c_str(), depth + 1);
      continue;
    }
    pid_t writer = temp_writer(e->d_name);
    if (writer == 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (kill(writer, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
    if (unlinkat(dfd, e->d_name, 0) == 0)
      KIVO_WARN("removed %s/%s, left by writer %d that is gone", dir, e->d_name, (int)writer);
  }
  closedir(d);
}

// Strips blanks at both ends. A string of blanks alone gives an empty one, and returning early
// there keeps npos out of the arithmetic below.
std::string trimmed(const std::string &s) {
  const char *blank = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blank);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

}  // namespace

namespace kivo::internal {

// Accepts a relative path whose components cannot climb out of the directory it is joined to. With
// `env` set, the characters that would break a "name=value" line are refused as well. The first
// reason found is logged. `name` must not be null.
bool safe_zone_name_ok(const char *name, bool env) {
  const char *why = nullptr;
  size_t len = strlen(name);
  if (len == 0) {
    why = "empty";
  } else if (name[0] == '/') {
    why = "absolute";
  } else {
    // The bound is b <= len so that the empty piece after a final slash is seen too. For "a/", the
    // first piece ends at 1, b becomes 2, which equals len, and the piece there has length 0 and
    // is refused. "a//b" fails the same way in its middle.
    for (size_t b = 0; b <= len && why == nullptr;) {
      size_t e = b;
      while (e < len && name[e] != '/') ++e;
      size_t n = e - b;
      if (n == 0 || (n == 1 && name[b] == '.') || (n == 2 && name[b] == '.' && name[b + 1] == '.'))
        why = "an empty, \".\" or \"..\" component";
      else if (n > kComponentMax)
        why = "a component too long";
      b = e + 1;
    }
  }
  for (size_t i = 0; env && why == nullptr && i < len; ++i) {
    // Read as unsigned, so bytes from 0x80 up are not negative and do not fall under the c <= ' '
    // test. UTF-8 names therefore pass.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '=' || c <= ' ' || c == 0x7f) why = "not a variable name";
  }
  if (why == nullptr) return true;
  KIVO_ERROR("invalid item name [%s]: %s", name, why);
  return false;
}

bool safe_zone_file_put(const std::string &path, const uint8_t *data, size_t size) {
  // The item's directories are private; an existing item keeps its mode.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos && slash > 0 && kivo_dir_create(dir.c_str(), 0700) != 0)
    return false;
  struct stat old;
  mode_t mode = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : 0600;
  // Temporary names are relative to the item's directory: an item path of
  // the longest length still has room for them.
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    KIVO_ERROR("fail to create a temporary file for %s, error = %d (%s)", path.c_str(), errno,
               strerror(errno));
    return false;
  }
  // An unnamed file first: a writer killed before it is done leaves
  // nothing behind. It gets a name only once its bytes are on the disk.
  bool unnamed = true;
  int fd = openat(dfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  std::string temp;
  if (fd < 0) {
    // This file system has no unnamed files: a named one, which init
    // removes should its writer die.
    unnamed = false;
    for (int i = 0; i < 8 && fd < 0; ++i) {
      temp = temp_name(kTempTag);
      fd = openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    KIVO_ERROR("fail to create a temporary file for %s, error = %d (%s)", path.c_str(), errno,
               strerror(errno));
    close(dfd);
    return false;
  }
  int err = fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd, data, size);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (err == 0 && unnamed) {
    // linkat cannot replace an item: the file is named beside it and then
    // renamed over it, as a named temporary file would be.
    char proc[64];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    for (int i = 0; i < 8; ++i) {
      temp = temp_name(kTempTag);
      err = linkat(AT_FDCWD, proc, dfd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
      if (err != EEXIST) break;
    }
    if (err != 0) temp.clear();
  }
  if (close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && renameat(dfd, temp.c_str(), dfd, base.c_str()) != 0) err = errno;
  if (err != 0) {
    if (!temp.empty()) unlinkat(dfd, temp.c_str(), 0);
    close(dfd);
    KIVO_ERROR("write %s failed, error = %d (%s)", path.c_str(), err, strerror(err));
    return false;
  }
  (void)fsync(dfd);
  close(dfd);
  return true;
}

void safe_zone_remove_stale_temporaries(const char *dir) { remove_stale_in(dir, 0); }

// Returns 0, or KIVO_ERRLN on any failure. The link is made anew on each call, so one left by an
// earlier run is not relied on.
int32_t safe_zone_env_put(const SafeZonePaths &paths, const char *name, const uint8_t *data,
                          size_t size) {
  const char *printenv = printenv_path(paths);
  if (!kivo_file_is_exist(printenv)) {
    KIVO_ERROR("fw_printenv is needed!");
    return KIVO_ERRLN;
  }
  std::string link = paths.setenv_link != nullptr ? paths.setenv_link : kSetenvLink;
  if (!make_link(printenv, link)) {
    KIVO_ERROR("failed to create symbol link for fw_setenv!");
    return KIVO_ERRLN;
  }
  // A program argument ends at its first zero byte, so raw data could not be passed. Base64 makes
  // it plain text, about a third longer, and the limit below applies to that longer text.
  uint64_t text_len = 0;
  char *text = kivo_base64_encode(data, size, &text_len);
  if (text == nullptr || text_len == 0) {
    kivo_mem_free(text);
    KIVO_ERROR("failed to encode base64!");
    return KIVO_ERRLN;
  }
  if (text_len > kArgMax) {
    kivo_mem_free(text);
    KIVO_ERROR("item [%s] is too large for the boot loader environment", name);
    return KIVO_ERRLN;
  }
  const char *argv[] = {link.c_str(), name, text, nullptr};
  // This text leaves the value out and holds only the program and the item name.
  std::string shown = link + " " + name;
  char *output = nullptr;
  int32_t rc = command_run_argv(argv, &output, 0xFFFFFFFFu, shown.c_str());
  kivo_mem_free(text);
  int32_t result = 0;
  if (rc != 0) {
    KIVO_ERROR("fw_setenv failed, rc = [%d], output = [%s]", rc, output != nullptr ? output : "");
    result = KIVO_ERRLN;
  }
  kivo_mem_free(output);
  return result;
}

int32_t safe_zone_env_get(const SafeZonePaths &paths, const char *name, std::string *out) {
  const char *printenv = printenv_path(paths);
  if (!kivo_file_is_exist(printenv)) {
    KIVO_DEBUG("RVOF(kivo_file_is_exist( \"/usr/sbin/fw_printenv\" ),KIVO_ERRLN) failed");
    return KIVO_ERRLN;
  }
  const char *argv[] = {printenv, name, nullptr};
  std::string shown = std::string(printenv) + " " + name;
  char *output = nullptr;
  int32_t rc = command_run_argv(argv, &output, 0xFFFFFFFFu, shown.c_str());
  // A tool that succeeds but prints nothing counts as a failure, since even an empty variable
  // would show its name and '='.
  if (rc != 0 || output == nullptr || output[0] == '\0') {
    KIVO_ERROR("fw_printenv failed, rc = [%d], output = [%s]", rc, output != nullptr ? output : "");
    kivo_mem_free(output);
    return KIVO_ERRLN;
  }
  std::string text = output;
  kivo_mem_free(output);
  if (!safe_zone_env_parse(name, text, out)) {
    KIVO_ERROR("invalid result [%s]", text.c_str());
    return KIVO_ERRLN;
  }
  return 0;
}

// Expects "name=value" and leaves `out` untouched when the name does not match. For name "item",
// the text "item=QUI=" followed by a newline is trimmed to "QUI=" and gives "AB". The '=' must
// follow the name directly, so "item2=..." is refused.
bool safe_zone_env_parse(const char *name, const std::string &text, std::string *out) {
  size_t name_len = strlen(name);
  if (text.size() <= name_len || text.compare(0, name_len, name) != 0 || text[name_len] != '=')
    return false;
  std::string value = trimmed(text.substr(name_len + 1));
  out->clear();
  // A single base64 character carries only six bits, less than a byte. A value this short is an
  // empty item and still a success.
  if (value.size() < 2) return true;
  uint64_t len = 0;
  uint8_t *bytes = kivo_base64_decode(value.data(), value.size(), &len);
  if (bytes != nullptr) out->assign(reinterpret_cast<const char *>(bytes), len);
  kivo_mem_free(bytes);
  return true;
}

}  // namespace kivo::internal
