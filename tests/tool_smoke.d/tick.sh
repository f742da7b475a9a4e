# kivo tick: the ticks, a measured sleep, wrap-aware comparison.
"$KIVO" tick | grep -Eq '^ms [1-9][0-9]*$' || fail "tick ms"
"$KIVO" tick | grep -Eq '^ns [1-9][0-9]*$' || fail "tick ns"
"$KIVO" tick sleep 20 | grep -Eq '^slept 20 ms, measured (2[0-9]|[3-9][0-9]|[0-9]{3,})\.[0-9]{3} ms$' ||
  fail "tick sleep"
[ "$("$KIVO" tick compare 5 0xFFFFFFF0)" = "1" ] || fail "tick compare wrapped"
[ "$("$KIVO" tick compare 0xFFFFFFF0 5)" = "-1" ] || fail "tick compare"
[ "$("$KIVO" tick compare 7 7)" = "0" ] || fail "tick compare equal"
[ "$("$KIVO" tick diff 0xFFFFFFF0 0x10)" = "32" ] || fail "tick diff"
if "$KIVO" tick compare 1 2>/dev/null; then fail "tick compare with one tick"; fi
if "$KIVO" tick sleep -5 2>/dev/null; then fail "tick sleep -5 accepted"; fi
