#!/bin/bash
# Drives the bash completion of kivo with COMP_WORDS/COMP_CWORD and checks
# what it offers: commands, subcommands, options and file names.
# Usage: tool_completion_test.sh KIVO COMPLETION_FILE
set -u
KIVO=$1
. "$2"
failures=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/subdir"
touch "$dir/data.bin" "$dir/other.txt"

# complete WORD... : the words of the command line after "kivo", the last
# one being completed; sets REPLY to the sorted offers.
complete_line() {
  COMP_WORDS=("$KIVO" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kivo
  REPLY=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
}
expect() {
  local want=$1
  shift
  complete_line "$@"
  if [ "$REPLY" != "$want" ]; then
    echo "FAIL: kivo $* -> '$REPLY', expected '$want'"
    failures=$((failures + 1))
  fi
}
expect_has() {
  local want=$1
  shift
  complete_line "$@"
  case " $REPLY " in
    *" $want "*) ;;
    *)
      echo "FAIL: kivo $* -> '$REPLY' lacks '$want'"
      failures=$((failures + 1))
      ;;
  esac
}

# Every command of "kivo --help", and only those (and help).
commands=$("$KIVO" --help | sed -n '/^Commands:/,$ s/^  \([a-z0-9-]*\) .*/\1/p' | sort | tr '\n' ' ')
expect "$(echo "$commands help" | tr ' ' '\n' | grep . | sort | tr '\n' ' ' | sed 's/ $//')" ""
expect "safe-zone serial shm shmx str sys" s
expect "shm shmx" -v sh
expect "shm shmx" --log-level info sh
expect "safe-zone serial shm shmx str sys" help s
# Subcommands, after options too.
expect "clean ls" shm ""
expect "ping send-file serve" rpc --tls ""
expect "bench call serve" ipc ""
expect "iso now record utc" time ""
# Each subcommand of the table appears in its command's usage.
for cmd in conn data ipc pipe proc rpc safe-zone serial shm shmx str tick time url wdt; do
  usage=$("$KIVO" "$cmd" --help)
  for sub in $(_kivo_subcommands "$cmd"); do
    case "$usage" in
      *"$sub"*) ;;
      *)
        echo "FAIL: subcommand $cmd $sub is not in its usage"
        failures=$((failures + 1))
        ;;
    esac
  done
done
# Options from the command's usage, and the tool's own.
expect "--seconds --size" ipc bench NAME --s
expect_has --json shm ls -
expect_has --root shm ls -
expect_has -n rpc ping -
expect_has --insecure rpc ping -
expect_has --log-level md5 -
expect "--verbose --version" --ver
expect "DEBUG" --log-level DE
# File names where an operand is a file, directories where it is one.
expect "$dir/data.bin" md5 "$dir/da"
expect "$dir/data.bin" base64 -d "$dir/da"
expect "$dir/subdir" ls "$dir/s"
expect "$dir/subdir" shm ls --root "$dir/"
expect "$dir/other.txt" safe-zone write item "$dir/o"
expect "$dir/other.txt" rpc send-file 127.0.0.1 7000 "$dir/o"
expect "$dir/data.bin" rpc serve --tls "$dir/d"
expect "$dir/other.txt" rpc serve --tls "$dir/data.bin" "$dir/o"
expect "$dir/data.bin" conn send --tls --ca "$dir/d"
# No file names where the operand is not a file.
expect "" uuid "$dir/da"
expect "" safe-zone read "$dir/da"

if [ "$failures" -ne 0 ]; then
  echo "$failures completion checks failed"
  exit 1
fi
echo "completion: all checks passed"
