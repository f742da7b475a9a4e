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
