// kivo: a developer's command-line tool over libKIVO.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "command.h"
#include "kivo.h"

namespace kivo_tool {

static std::map<std::string, Command> &commands() {
  static std::map<std::string, Command> m;
  return m;
}

bool register_command(const Command &c) {
  commands()[c.name] = c;
  return true;
}

int usage_error(const char *name, const char *message) {
  fprintf(stderr, "kivo %s: %s\n(see: kivo %s --help)\n", name, message, name);
  return 2;
}

int failure(const char *name, const char *message) {
  fprintf(stderr, "kivo %s: %s\n", name, message);
  return 1;
}

static void usage(FILE *out) {
  fprintf(out,
          "usage: kivo COMMAND [ARGS...]\n"
          "       kivo COMMAND --help\n\n"
          "A developer's tool over libKIVO. Commands:\n");
  for (auto &[name, c] : commands()) fprintf(out, "  %-12s %s\n", name.c_str(), c.summary);
}

}  // namespace kivo_tool

int main(int argc, char **argv) {
  using namespace kivo_tool;
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
      strcmp(argv[1], "help") == 0) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  auto it = commands().find(argv[1]);
  if (it == commands().end()) {
    fprintf(stderr, "kivo: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
  }
  const Command &c = it->second;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: kivo %s %s\n%s\n", c.name, c.args, c.summary);
      return 0;
    }
  }
  if (!kivo_init()) {
    fprintf(stderr, "kivo: the library failed to start\n");
    return 1;
  }
  int rc = c.run(argc - 1, argv + 1);
  kivo_uninit();
  return rc;
}
