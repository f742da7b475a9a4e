# kivo bench-sync with a small iteration count: a header and one line a case.
out=$("$KIVO" bench-sync --iterations 2000) || fail "bench-sync: $out"
echo "$out" | head -1 | grep -Eq '^case +peer +kivo ns/op +peer ns/op +kivo/peer$' ||
  fail "bench-sync header: $out"
for c in "cs_lock_unlock +pthread" "cs_lock_unlock +std_mutex" "mutex_lock_unlock +pthread" \
  "mutex_lock_unlock +std_mutex" "event_ping_pong +condvar" "event_ping_pong +eventfd"; do
  echo "$out" | grep -Eq "^$c +[0-9]+\.[0-9] +[0-9]+\.[0-9] +[0-9]+\.[0-9]{2}$" ||
    fail "bench-sync line '$c': $out"
done
if "$KIVO" bench-sync --iterations 0 2>/dev/null; then fail "bench-sync accepted 0"; fi
if "$KIVO" bench-sync --bogus 2>/dev/null; then fail "bench-sync accepted --bogus"; fi
