/* A program of a library user, built against an installed libKIVO. */
#include <kivo.h>
#include <kivo_log.h>
#include <kivo_mem.h>
#include <stdio.h>

int main(void) {
  if (!kivo_init()) return 1;
  KIVO_INFO("started, level %d", kivo_log_level);
  char *block = kivo_mem_alloc(16);
  int ok = block != NULL && block[15] == 0;
  kivo_mem_free(block);
  kivo_uninit();
  if (!ok) return 1;
  puts("consumer ok");
  return 0;
}
