#!/bin/sh
# Runs each subcommand of the kivo tool once and checks what it prints.
set -eu
KIVO="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$KIVO" --help | grep -q "usage: kivo" || fail "--help"
if "$KIVO" no-such-command 2>/dev/null; then fail "unknown command accepted"; fi
[ "$("$KIVO" version)" = "2.8.4.5 rev 39898d1" ] || fail "version"
"$KIVO" log-demo | grep -Eq '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} kivo\.debug \[cmd_log_demo\.cc:[0-9]+:demo\] a debug message$' \
  || fail "log-demo"

# Further subcommands add their checks in tests/tool_smoke.d/.
for f in "$(dirname "$0")"/tool_smoke.d/*.sh; do
  [ -e "$f" ] || continue
  . "$f"
done
echo "kivo tool: all checks passed"
