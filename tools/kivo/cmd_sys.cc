// kivo sys: what the library knows about this device and where the
// product's files lie, one "key value" a line.
#include <stdio.h>
#include <string.h>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_sys.h"

namespace {

// Collects the library's answers about the device and its directories into a table and prints it
// row by row. A null answer passes through or_none, because printing null with %s is undefined.
const char *or_none(const char *s) { return s != nullptr ? s : "(none)"; }

int run(int argc, char **argv) {
  kivo_tool::ArgReader args("sys", argc, argv);
  while (args.next()) return args.error();
  if (!args.operands().empty()) return kivo_tool::usage_error("sys", "takes no arguments");
  char process_name[4096] = "";
  kivo_sys_get_process_name(process_name, sizeof process_name);
  const struct {
    const char *key;
    const char *value;
  } rows[] = {
      {"model_name", kivo_sys_get_model_name()},
      {"machine_name", kivo_sys_get_machine_name()},
      {"machine_id", kivo_sys_get_machine_id()},
      {"machine_id_legacy", kivo_sys_get_machine_id_legacy()},
      {"platform", kivo_sys_get_platform_name()},
      {"mac_addr", or_none(kivo_sys_get_unique_mac_addr(":"))},
      {"virtual_machine", kivo_sys_is_virtual_machine() ? "yes" : "no"},
      {"container", kivo_sys_is_container() ? "yes" : "no"},
      {"process_name", process_name},
      {"process_directory", or_none(kivo_sys_get_directory(KIVO_SYS_DIR_PROCESS))},
      {"fenmarsh_directory", kivo_sys_get_fenmarsh_directory()},
      {"project_directory", kivo_sys_get_project_directory()},
      {"temp_directory", kivo_sys_get_temp_directory()},
      {"safezone_directory", or_none(kivo_sys_get_safezone_directory())},
      {"default_ca_file", kivo_sys_get_default_ca_file_path()},
      {"fenmarsh_version", kivo_sys_get_fenmarsh_version()},
  };
  if (!kivo_tool::json_mode()) {
    for (const auto &r : rows) fprintf(kivo_tool::out(), "%-19s %s\n", r.key, r.value);
    return 0;
  }
  // The same keys; "(none)" is null and yes/no are booleans.
  kivo_tool::Json j(kivo_tool::out());
  j.begin_object();
  for (const auto &r : rows) {
    j.key(r.key);
    if (strcmp(r.key, "virtual_machine") == 0 || strcmp(r.key, "container") == 0)
      j.value(strcmp(r.value, "yes") == 0);
    else if (strcmp(r.value, "(none)") == 0)
      j.null();
    else
      j.value(r.value);
  }
  j.end_object();
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("sys", "", "device identity, product directories and version", run, true);
