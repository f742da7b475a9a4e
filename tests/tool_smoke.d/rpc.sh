# kivo rpc: a server on a local name and a few pings through it.
rpc_name="kivo_smoke_rpc_$$"
"$KIVO" rpc serve "$rpc_name" > /tmp/kivo_smoke_rpc_$$ 2>&1 &
rpc_pid=$!
rpc_i=0
while [ $rpc_i -lt 50 ] && ! grep -q "listening" /tmp/kivo_smoke_rpc_$$; do
  sleep 0.1
  rpc_i=$((rpc_i + 1))
done
"$KIVO" rpc ping -n 5 --size 100 "$rpc_name" | grep -q "^5 round trips of 100 bytes: min" \
  || { kill $rpc_pid; fail "rpc ping"; }
kill $rpc_pid
wait $rpc_pid 2>/dev/null || true
rm -f /tmp/kivo_smoke_rpc_$$
rpc_rc=0
"$KIVO" rpc ping 2> /dev/null || rpc_rc=$?
[ "$rpc_rc" = 2 ] || fail "rpc ping without an address exits $rpc_rc"
# kivo rpc: a file sent to a server receiving into a directory arrives whole;
# a name that leaves the directory is refused.
rpc_dir=$(mktemp -d)
mkdir "$rpc_dir/in"
head -c 300000 /dev/urandom > "$rpc_dir/src.bin"
"$KIVO" rpc serve --files "$rpc_dir/in" "$rpc_name" > "$rpc_dir/log" 2>&1 &
rpc_pid=$!
rpc_i=0
while [ $rpc_i -lt 50 ] && ! grep -q "listening" "$rpc_dir/log"; do
  sleep 0.1
  rpc_i=$((rpc_i + 1))
done
"$KIVO" rpc send-file "$rpc_name" "$rpc_dir/src.bin" copy.bin | grep -q "^sent .* as copy.bin: 300000 bytes" \
  || { kill $rpc_pid; fail "rpc send-file"; }
cmp -s "$rpc_dir/src.bin" "$rpc_dir/in/copy.bin" || { kill $rpc_pid; fail "rpc send-file content"; }
rpc_rc=0
"$KIVO" rpc send-file "$rpc_name" "$rpc_dir/src.bin" ../escape.bin > /dev/null 2>&1 || rpc_rc=$?
[ "$rpc_rc" = 1 ] && [ ! -e "$rpc_dir/escape.bin" ] || { kill $rpc_pid; fail "rpc send-file escape exits $rpc_rc"; }
kill $rpc_pid
wait $rpc_pid 2>/dev/null || true
rm -rf "$rpc_dir"
