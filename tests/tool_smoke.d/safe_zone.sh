# safe-zone: bad usage exits 2 with the command's usage; no item is touched.
set +e
"$KIVO" safe-zone >/dev/null 2>&1
[ $? -eq 2 ] || fail "safe-zone without an action"
"$KIVO" safe-zone read >/dev/null 2>&1
[ $? -eq 2 ] || fail "safe-zone read without a NAME"
"$KIVO" safe-zone read ../escape >/dev/null 2>&1
[ $? -eq 1 ] || fail "safe-zone read of an invalid name"
set -e
