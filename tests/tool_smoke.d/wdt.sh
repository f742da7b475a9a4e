# kivo wdt kick against the stand-in watchdog library.
WDT_DIR="$(dirname "$KIVO")/../watchdog"
out=$(LD_LIBRARY_PATH="$WDT_DIR" "$KIVO" wdt kick --timeout 2500 --count 2 --interval 10)
[ "$out" = "registered, timeout 2 s
kick 1
kick 2
unregistered" ] || fail "wdt kick: $out"
if LD_LIBRARY_PATH=/nonexistent "$KIVO" wdt kick 2>/dev/null; then fail "wdt without library"; fi
[ "$(KIVO_WDT_DISABLED=yes "$KIVO" wdt kick --count 1 | head -1)" = "registered, timeout 0 s" ] ||
  fail "wdt disabled"
