# kivo threads: a pool and two timers, and what ran on them.
out=$("$KIVO" threads --jobs 5 --workers 2 --interval 20 --ticks 2) || fail "threads: exit status"
echo "$out" | grep -qx "pool: 5 jobs on at most 2 workers" || fail "threads: pool line: $out"
[ "$(echo "$out" | grep -cx 'job [1-5] ran on thread_pool_thread')" = 5 ] || fail "threads: jobs: $out"
echo "$out" | grep -qx "pool: 5 of 5 jobs done" || fail "threads: done line: $out"
echo "$out" | grep -qx "timer: every 20 ms" || fail "threads: timer line: $out"
[ "$(echo "$out" | grep -cE '^tick [12]: [0-9]+ expirations on kivo_timer_proc$')" = 2 ] ||
  fail "threads: ticks: $out"
[ "$(echo "$out" | grep -cE '^wait [12]: [0-9]+ expirations$')" = 2 ] || fail "threads: waits: $out"
echo "$out" | grep -qx "threads still registered: 0" || fail "threads: registry: $out"
if "$KIVO" threads --jobs 0 2>/dev/null; then fail "threads: zero jobs accepted"; fi
if "$KIVO" threads --bogus 2>/dev/null; then fail "threads: unknown option accepted"; fi
