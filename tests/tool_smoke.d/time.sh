# kivo time: fixed zones through TZ, fixed instants.
[ "$(TZ=CST-8 "$KIVO" time iso 0)" = "1970-01-01T08:00:00+08:00" ] || fail "time iso"
[ "$(TZ=America/St_Johns "$KIVO" time iso 1609459200)" = "2020-12-31T20:30:00-03:30" ] ||
  fail "time iso west"
[ "$("$KIVO" time utc 86400)" = "1970-01-02 00:00:00 UTC" ] || fail "time utc"
[ "$(TZ=CST-8 "$KIVO" time now 0)" = "1970-01-01 08:00:00 CST" ] || fail "time now"
TZ=CST-8 "$KIVO" time record 86400 | grep -qx 'bias -480' || fail "time record bias"
TZ=UTC "$KIVO" time record 86400 | grep -qx 'day_of_week 6' || fail "time record weekday"
"$KIVO" time | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' || fail "time"
if "$KIVO" time later 2>/dev/null; then fail "time later accepted"; fi
if "$KIVO" time iso soon 2>/dev/null; then fail "time iso soon accepted"; fi
