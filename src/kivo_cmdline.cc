// Command-line options: a table-driven parser that never permutes argv and
// never abbreviates long names, and the aligned usage listing of a table.
#include "kivo_cmdline.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo_cmdline_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"

namespace {

using kivo::internal::CmdlineResult;

// Index 0 is the program name, so the mask uses bits 1 to 31. Refusing an argument at index 32 or
// above also keeps the shift `1u << i` defined.
constexpr int kMaxArgs = 32;  // bits of the positional mask
constexpr size_t kLineSize = 1024;

// Each table must end with a record whose three names are all null. A record that has only a
// description, a type or a destination therefore ends the table too.
bool is_end(const kivo_cmdline_option_t *o) {
  return o->short_names == nullptr && o->long_name == nullptr && o->value_name == nullptr;
}

// Such a record is not the end of the table, so loops go on past it. It has neither kind of name,
// so no lookup can return it.
bool is_invalid(const kivo_cmdline_option_t *o) {
  return o->short_names == nullptr && o->long_name == nullptr && o->value_name != nullptr;
}

const kivo_cmdline_option_t *find_short(const kivo_cmdline_option_t *options, char c) {
  // strchr also finds the terminating NUL, so without this test '\0' would match the first record
  // that has short names.
  if (c == '\0') return nullptr;
  for (const kivo_cmdline_option_t *o = options; !is_end(o); ++o) {
    // Each character of short_names is an alias of its own: with "oO", both -o and -O lead to the
    // same record.
    if (o->short_names != nullptr && strchr(o->short_names, c) != nullptr) return o;
  }
  return nullptr;
}

// The first record whose long name ends the text or is followed by '='.
const kivo_cmdline_option_t *find_long(const kivo_cmdline_option_t *options, const char *text) {
  for (const kivo_cmdline_option_t *o = options; !is_end(o); ++o) {
    if (o->long_name == nullptr) continue;
    size_t n = strlen(o->long_name);
    // text[n] is read only after the first n characters matched, so it stays inside the string.
    // With the name "out", "out=x" matches because text[3] is '=', while "output" does not because
    // text[3] is 'p'.
    if (strncmp(text, o->long_name, n) == 0 && (text[n] == '\0' || text[n] == '=')) return o;
  }
  return nullptr;
}

// atoi's result for every number it reads, clamped instead of overflowing.
int32_t to_int(const char *text) {
  errno = 0;
  // strtoll stops at the first character that is not a digit and saturates at its own limits, so
  // the clamps below cover longer numbers too. "12ab" gives 12, "ab" gives 0 and "3000000000"
  // gives 2147483647.
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The caller has already checked that dest is not null and that the type is INT or STRING. A
// string is stored as a pointer into argv, not copied, so argv must outlive its use.
void store_value(const kivo_cmdline_option_t *o, const char *value) {
  if (o->type == KIVO_CMDLINE_OPTION_INT) {
    *static_cast<int32_t *>(o->dest) = to_int(value);
  } else {
    *static_cast<const char **>(o->dest) = value;
  }
}

CmdlineResult failed(int32_t error) { return CmdlineResult{false, error, 0}; }

// What the steps below made of an argument; a negative value is the
// failure to return.
constexpr int32_t kTaken = 0;
constexpr int32_t kUnmatched = 1;

// Whether the next argument is there to be taken as a value.
bool value_follows(int i, int argc, char **argv) {
  return i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-';
}

// "--name", "--name=value" or "--name value"; *i moves past a value taken
// from the next argument.
int32_t take_long(const kivo_cmdline_option_t *options, const char *arg, int argc, char **argv,
                  int *i) {
  const kivo_cmdline_option_t *o = find_long(options, arg + 2);
  if (o == nullptr) return kUnmatched;
  const char *name = o->long_name;
  if (o->dest == nullptr) {
    KIVO_ERROR("no value specified for --%s", name);
    return KIVO_ERRLN;
  }
  if (o->type == KIVO_CMDLINE_OPTION_FLAG) {
    if (o->value_name != nullptr) KIVO_WARN("--%s should not has value name", name);
    *static_cast<bool *>(o->dest) = true;
    return kTaken;
  }
  if (o->type != KIVO_CMDLINE_OPTION_INT && o->type != KIVO_CMDLINE_OPTION_STRING) {
    KIVO_ERROR("invalid type %d for --%s", (int)o->type, name);
    return KIVO_ERRLN;
  }
  if (o->value_name == nullptr) KIVO_WARN("no value name specified for --%s", name);
  const char *rest = arg + 2 + strlen(name);
  if (rest[0] == '=' && rest[1] != '\0') {
    store_value(o, rest + 1);
  } else if (rest[0] == '\0' && value_follows(*i, argc, argv)) {
    store_value(o, argv[++*i]);
  } else {
    KIVO_ERROR("no argument for --%s", name);
  }
  return kTaken;
}

// The letter at `p` of a short cluster, whose record is `o`. Its value is
// the rest of the cluster unless that starts with another option letter
// (*rest_taken then tells the cluster is used up), else the next argument.
int32_t take_short(const kivo_cmdline_option_t *options, const kivo_cmdline_option_t *o,
                   const char *p, int argc, char **argv, int *i, bool *rest_taken) {
  char c = *p;
  if (o->dest == nullptr) {
    KIVO_ERROR("no value specified for -%c", c);
    return KIVO_ERRLN;
  }
  const char *attached = nullptr;
  if (p[1] != '\0') {
    if (find_short(options, p[1]) != nullptr) {
      if (o->value_name != nullptr) {
        KIVO_ERROR("no argument specified for -%c", c);
        return KIVO_ERRLN;
      }
    } else {
      attached = p + 1;
    }
  }
  *rest_taken = attached != nullptr;
  if (o->type == KIVO_CMDLINE_OPTION_FLAG) {
    if (o->value_name != nullptr) KIVO_WARN("-%c should not has value name", c);
    *static_cast<bool *>(o->dest) = true;
  } else if (o->type != KIVO_CMDLINE_OPTION_INT && o->type != KIVO_CMDLINE_OPTION_STRING) {
    KIVO_ERROR("invalid type %d for -%c", (int)o->type, c);
    return KIVO_ERRLN;
  } else {
    if (o->value_name == nullptr) KIVO_WARN("no value name specified for -%c", c);
    if (attached != nullptr) {
      store_value(o, attached);
    } else if (value_follows(*i, argc, argv)) {
      store_value(o, argv[++*i]);
    } else {
      KIVO_ERROR("no argument for -%c", c);
    }
  }
  return kTaken;
}

// A short cluster; an unknown letter (or a lone "-") leaves it unmatched,
// with the letters before it already taken.
int32_t take_cluster(const kivo_cmdline_option_t *options, const char *arg, int argc, char **argv,
                     int *i) {
  if (arg[1] == '\0') return kUnmatched;
  for (const char *p = arg + 1; *p != '\0'; ++p) {
    const kivo_cmdline_option_t *o = find_short(options, *p);
    if (o == nullptr) return kUnmatched;
    bool rest_taken = false;
    int32_t step = take_short(options, o, p, argc, argv, i, &rest_taken);
    if (step != kTaken) return step;
    if (rest_taken) break;
  }
  return kTaken;
}

}  // namespace

namespace kivo::internal {

CmdlineResult cmdline_parse(int argc, char **argv, const kivo_cmdline_option_t *options,
                            bool skip_unmatched) {
  CmdlineResult r{true, 0, 0};
  if (argv == nullptr || options == nullptr) return r;
  bool positional_only = false;
  for (int i = 1; i < argc; ++i) {
    if (i >= kMaxArgs) {
      KIVO_ERROR("too much arguments");
      return failed(KIVO_ERRLN);
    }
    const char *arg = argv[i];
    if (arg == nullptr) continue;
    if (positional_only || arg[0] != '-') {
      r.positional |= 1u << i;
      continue;
    }
    if (arg[1] == '-' && arg[2] == '\0') {
      positional_only = true;
      continue;
    }
    int32_t step = arg[1] == '-' ? take_long(options, arg, argc, argv, &i)
                                 : take_cluster(options, arg, argc, argv, &i);
    if (step < 0) return failed(step);
    if (step == kTaken || skip_unmatched) continue;
    KIVO_ERROR("invalid option %s", arg);
    return failed(KIVO_ERRLN);
  }
  return r;
}

}  // namespace kivo::internal

namespace {

struct UsageLine {
  char text[kLineSize];
  size_t length;
  const char *description;
  UsageLine *next;
};

// Appends with bounded formatting; a text that would not fit is cut.
void put(UsageLine *l, const char *format, const char *value) {
  // length stays at most kLineSize - 1, which leaves room for the terminating NUL.
  if (l->length + 1 >= kLineSize) return;
  int n = snprintf(l->text + l->length, kLineSize - l->length, format, value);
  if (n < 0) return;
  // snprintf returns the length the text wanted, not what was written. With length 1000 and 24
  // bytes left, a text of 50 characters adds 23, giving 1023.
  l->length += (size_t)n < kLineSize - l->length ? (size_t)n : kLineSize - l->length - 1;
}

// Gives "-o, --out=FILE" for a record with both kinds of name, and "-o FILE" for one with short
// names only. The value name appears once, after the long name when there is one.
void option_text(const kivo_cmdline_option_t *o, UsageLine *l) {
  char letter[2] = {0, 0};
  if (o->short_names != nullptr) {
    for (const char *p = o->short_names; *p != '\0'; ++p) {
      letter[0] = *p;
      if (l->length > 0) put(l, "%s", ", ");
      put(l, "-%s", letter);
    }
    if (o->short_names[0] != '\0' && o->value_name != nullptr && o->long_name == nullptr)
      put(l, " %s", o->value_name);
  }
  if (o->long_name != nullptr) {
    if (l->length > 0) put(l, "%s", ", ");
    put(l, "--%s", o->long_name);
    if (o->value_name != nullptr) put(l, "=%s", o->value_name);
  }
}

}  // namespace

extern "C" {

uint32_t kivo_cmdline_option_parse(int argc, char **argv, const kivo_cmdline_option_t *options,
                                   bool skip_unmatched) {
  CmdlineResult r = kivo::internal::cmdline_parse(argc, argv, options, skip_unmatched);
  // The error is negative, so as unsigned it has the top bit set, just as a mask with argument 31
  // has. Callers that must tell the two apart need cmdline_parse and its ok field.
  return r.ok ? r.positional : static_cast<uint32_t>(r.error);
}

void kivo_cmdline_option_print(const kivo_cmdline_option_t *options) {
  if (options == nullptr) return;
  UsageLine *head = nullptr;
  UsageLine **tail = &head;
  size_t longest = 0;
  // The lines are collected first because the width of the left column is known only after the
  // longest one has been built.
  for (const kivo_cmdline_option_t *o = options; !is_end(o); ++o) {
    if (is_invalid(o)) {
      KIVO_WARN("skip invalid option");
      continue;
    }
    auto *l = static_cast<UsageLine *>(kivo_mem_alloc(sizeof(UsageLine)));
    if (l == nullptr) {
      KIVO_ERROR("no memory for the usage listing");
      // The lines built so far are still printed and freed below.
      break;
    }
    option_text(o, l);
    l->description = o->description;
    if (l->length > longest) longest = l->length;
    *tail = l;
    // tail points at the link to fill next, so the listing keeps the order of the table.
    tail = &l->next;
  }
  while (head != nullptr) {
    UsageLine *l = head;
    head = l->next;
    // If the longest text has 14 characters, a text of 2 gets 16 blanks after it, so each
    // description starts at column 20: 2 of indent, 14 of text and 4 of gap.
    printf("%*s%s%*s%s\n", 2, "", l->text, (int)(longest - l->length + 4), "",
           l->description ? l->description : "");
    kivo_mem_free(l);
  }
  fflush(stdout);
}

uint32_t kivo_cmdline_option_count(const kivo_cmdline_option_t *options) {
  if (options == nullptr) return 0;
  uint32_t n = 0;
  while (!is_end(options + n)) ++n;
  // Invalid records are counted as well, so this can exceed the number of lines printed.
  return n;
}

}  // extern "C"
