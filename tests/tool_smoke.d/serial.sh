# kivo serial: the device listing and the refusals of open.
"$KIVO" serial ls > /dev/null || fail "serial ls"
serial_rc=0
"$KIVO" serial open /nonexistent/tty-$$ 2> /tmp/kivo_smoke_serial_$$ > /dev/null || serial_rc=$?
[ "$serial_rc" = 1 ] || fail "serial open of a missing device exits $serial_rc"
grep -q "^kivo serial: /nonexistent/tty-$$: cannot open" /tmp/kivo_smoke_serial_$$ \
  || fail "serial open message"
rm -f /tmp/kivo_smoke_serial_$$ /tmp/kivo_serial_nonexistent_tty-$$
serial_rc=0
"$KIVO" serial open --bogus 2> /dev/null || serial_rc=$?
[ "$serial_rc" = 2 ] || fail "serial open --bogus exits $serial_rc"
serial_rc=0
"$KIVO" serial 2> /dev/null || serial_rc=$?
[ "$serial_rc" = 2 ] || fail "serial without a subcommand exits $serial_rc"
