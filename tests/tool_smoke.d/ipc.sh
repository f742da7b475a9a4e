# kivo ipc serve/call/bench and kivo pipe serve/send between two processes.
IPC_TMP=$(mktemp -d)
name="smoke_ipc_$$"
"$KIVO" ipc serve "$name" >"$IPC_TMP/serve.out" 2>"$IPC_TMP/serve.err" &
SERVER=$!
for _ in $(seq 1 100); do
  grep -q "^serving $name\$" "$IPC_TMP/serve.out" && break
  sleep 0.1
done
out=$("$KIVO" ipc call "$name" 7 uint32:42 string:hello) || { kill "$SERVER"; fail "ipc call"; }
[ "$out" = "$(printf 'ret 2\nuint32:42\nstring:hello')" ] || { kill "$SERVER"; fail "ipc call printed: $out"; }
grep -q "^call 7 uint32:42 string:hello\$" "$IPC_TMP/serve.out" || { kill "$SERVER"; fail "ipc serve printed: $(cat "$IPC_TMP/serve.out")"; }
"$KIVO" ipc bench "$name" --size 64 --seconds 1 | grep -Eq '^latency us p50 [0-9.]+ p90 [0-9.]+ p99 [0-9.]+ max [0-9.]+$' ||
  { kill "$SERVER"; fail "ipc bench"; }
if "$KIVO" ipc call "$name" notanumber 2>/dev/null; then kill "$SERVER"; fail "ipc call accepted a bad id"; fi
if "$KIVO" ipc bench "$name" --bogus 2>/dev/null; then kill "$SERVER"; fail "ipc bench accepted --bogus"; fi
kill "$SERVER"
wait "$SERVER" || fail "ipc serve exit"
if "$KIVO" ipc call "$name" 1 2>/dev/null; then fail "ipc call without a server succeeded"; fi

pname="smoke_pipe_$$"
"$KIVO" pipe serve "$pname" >"$IPC_TMP/pipe.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 100); do
  grep -q "^serving $pname\$" "$IPC_TMP/pipe.out" && break
  sleep 0.1
done
out=$("$KIVO" pipe send "$pname" "hello pipe") || { kill "$SERVER"; fail "pipe send"; }
[ "$out" = "hello pipe" ] || { kill "$SERVER"; fail "pipe send printed: $out"; }
kill "$SERVER"
wait "$SERVER" || fail "pipe serve exit"
if "$KIVO" pipe send "a/b" x 2>/dev/null; then fail "pipe send accepted a name with /"; fi
rm -rf "$IPC_TMP"
