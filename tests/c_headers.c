/* Every public header compiles as C99, and the library links from C. */
#include "kivo_all_headers.h"

static int c_check_null(const char *p) {
  RVON(p, KIVO_ERRLN);
  return 0;
}

static int c_check_break(int v) {
  int r = -1;
  do {
    BOF(v > 0);
    r = v;
  } while (0);
  return r;
}

int kivo_c_headers_probe(void) {
  char *p = (char *)kivo_mem_alloc(8);
  int ok = p != KIVO_INVALID_HANDLE && p[0] == 0;
  kivo_mem_free(p);
  ok = ok && c_check_null("x") == 0 && c_check_null((const char *)0) < 0;
  ok = ok && c_check_break(3) == 3 && c_check_break(0) == -1;
  ok = ok && _kivo_default_logger_ != (kivo_logger_t *)0;
  return ok;
}
