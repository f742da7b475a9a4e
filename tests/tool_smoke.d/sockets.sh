# kivo if and kivo tcp-echo on loopback.
"$KIVO" if lo | grep -Eq '^lo +ip 127\.0\.0\.1 +mask 255\.0\.0\.0 +hw - +virtual +gateway -$' ||
  fail "if lo: $("$KIVO" if lo)"
if "$KIVO" if no_such_if0 2>/dev/null; then fail "if accepted an unknown interface"; fi
if "$KIVO" tcp-echo 127.0.0.1 notaport 2>/dev/null; then fail "tcp-echo accepted a bad port"; fi

SOCK_TMP=$(mktemp -d)
# Port 0: the server picks a free port and tells it on its first line.
"$KIVO" tcp-echo --listen 0 --once >"$SOCK_TMP/server.out" 2>&1 &
SERVER=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1 port \([0-9][0-9]*\)$/\1/p' "$SOCK_TMP/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { kill "$SERVER" 2>/dev/null; fail "tcp-echo server: $(cat "$SOCK_TMP/server.out")"; }
out=$(echo "hello over tcp" | "$KIVO" tcp-echo 127.0.0.1 "$port") || { kill "$SERVER"; fail "tcp-echo client"; }
[ "$out" = "hello over tcp" ] || { kill "$SERVER"; fail "tcp-echo echoed: $out"; }
wait "$SERVER" || fail "tcp-echo server exit"

name="smoke_$$"
"$KIVO" tcp-echo --listen --local "$name" --once >"$SOCK_TMP/local.out" 2>&1 &
SERVER=$!
for _ in $(seq 1 100); do
  grep -q "^listening on local $name\$" "$SOCK_TMP/local.out" && break
  sleep 0.1
done
out=$(echo "hello over a local name" | "$KIVO" tcp-echo --local "$name") || { kill "$SERVER"; fail "tcp-echo local client"; }
[ "$out" = "hello over a local name" ] || { kill "$SERVER"; fail "tcp-echo local echoed: $out"; }
wait "$SERVER" || fail "tcp-echo local server exit"
rm -rf "$SOCK_TMP"
