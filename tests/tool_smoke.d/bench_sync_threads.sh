# kivo bench-sync: the thread-pool and timer lines.
out=$("$KIVO" bench-sync --iterations 2000) || fail "bench-sync: $out"
for c in "pool_dispatch +raw_queue" "timer_1ms_expiry +timerfd"; do
  echo "$out" | grep -Eq "^$c +[0-9]+\.[0-9] +[0-9]+\.[0-9] +[0-9]+\.[0-9]{2}$" ||
    fail "bench-sync line '$c': $out"
done
