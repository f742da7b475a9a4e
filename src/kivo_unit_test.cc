// The unit-test runner: a singly linked registry of cases and a coloured
// report on standard output.
#include "kivo_unit_test.h"

#include <stdarg.h>
#include <stdio.h>

#include "kivo_mem.h"
#include "kivo_str.h"

namespace {

// Cases queue in a first-in, first-out list until kivo_unit_test_run takes them off one by one,
// calls each with a failure flag and prints the outcome. A passed case is freed at once, while
// failed ones move to a second list that is printed and freed at the end. A run thus empties the
// registry, and another run needs the cases added again.
constexpr uint32_t kNameField = 109;

struct TestCase {
  char suite[kNameField];
  char name[kNameField];
  kivo_unit_test_fn_t function;
  TestCase *next;
};

// One thread registers and runs, as the interface says: no lock.
TestCase *g_head = nullptr;
TestCase *g_tail = nullptr;

enum Colour { kRed = 31, kGreen = 32, kYellow = 33, kMagenta = 35, kCyan = 36, kWhite = 37 };

// For kRed this sends ESC[1;31m: 27 is the escape character and 1 selects bold.
void bold(int colour) { printf("%c[%d;%dm", 27, 1, colour); }
void plain(int colour) { printf("%c[%dm", 27, colour); }
void reset() { printf("%c[%dm", 27, 0); }

void copy_name(char *field, const char *name) {
  // At most 108 characters and always a terminator.
  kivo_str_cpy(field, name != nullptr ? name : "", kNameField - 1);
  field[kNameField - 1] = '\0';
}

// The caller takes ownership of the oldest case. Clearing g_tail along with the last one matters
// because adding tests g_tail, and would otherwise link the new case behind one that has left the
// list.
TestCase *pop_front() {
  TestCase *c = g_head;
  if (c == nullptr) return nullptr;
  g_head = c->next;
  if (g_head == nullptr) g_tail = nullptr;
  c->next = nullptr;
  return c;
}

int colour_vprint(bool is_bold, int colour, const char *format, va_list args) {
  if (is_bold) {
    bold(colour);
  } else {
    plain(colour);
  }
  int n = vprintf(format, args);
  reset();
  return n;
}

}  // namespace

extern "C" {

// Cases run in the order added, including one added by a running case. The returned pointer is
// valid only until the run frees the case.
void *kivo_unit_test_add_test_case(const char *suite_name, const char *case_name,
                                   kivo_unit_test_fn_t function) {
  RVON(function, nullptr);
  auto *c = static_cast<TestCase *>(kivo_mem_alloc(sizeof(TestCase)));
  RVON(c, nullptr);
  copy_name(c->suite, suite_name);
  copy_name(c->name, case_name);
  // The next pointer needs no assignment, as kivo_mem_alloc returns zeroed memory.
  c->function = function;
  if (g_tail != nullptr) {
    g_tail->next = c;
  } else {
    g_head = c;
  }
  g_tail = c;
  return c;
}

void kivo_unit_test_run(void) {
  printf("kivo_unit_test_run begin...\n");
  TestCase *failed_list = nullptr;
  while (TestCase *c = pop_front()) {
    printf("\n");
    bold(kCyan);
    printf("%s.%s", c->suite, c->name);
    bold(kYellow);
    printf(" RUN");
    reset();
    printf("...\n");
    bool failed = false;
    // A case that never sets the flag counts as passed.
    c->function(&failed);
    bold(kCyan);
    printf("%s.%s", c->suite, c->name);
    if (failed) {
      c->next = failed_list;  // newest failure first
      failed_list = c;
      bold(kRed);
      printf(" FAILED");
      reset();
      printf("!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    } else {
      kivo_mem_free(c);
      bold(kGreen);
      printf(" PASSED");
      reset();
      printf(".\n");
    }
  }
  printf("\nkivo_unit_test_run end.\n");
  bold(kMagenta);
  if (failed_list != nullptr) {
    printf("\nThe following test cases is failed:\n");
    bold(kYellow);
    while (TestCase *c = failed_list) {
      failed_list = c->next;
      printf("%s.%s\n", c->suite, c->name);
      kivo_mem_free(c);
    }
  } else {
    printf("\nall test cases passed.\n");
  }
  printf("\n");
  reset();
  fflush(stdout);
}

int kivo_unit_test_output(const char *format, ...) {
  RVON(format, -1);
  va_list args;
  va_start(args, format);
  int n = colour_vprint(false, kWhite, format, args);
  va_end(args);
  return n;
}

int kivo_unit_test_error_message(const char *format, ...) {
  RVON(format, -1);
  va_list args;
  va_start(args, format);
  int n = colour_vprint(true, kRed, format, args);
  va_end(args);
  return n;
}

}  // extern "C"
