# kivo data: encode values to hex, decode them back, refuse malformed input.
[ "$("$KIVO" data encode uint16:0x1234 string:ab nil)" = "0412340f0000000361620001" ] \
  || fail "data encode example chain"
[ "$("$KIVO" data encode int16:-2 float:1 uint64:18446744073709551615)" = \
  "08fffe0b3f80000006ffffffffffffffff" ] || fail "data encode scalars"
out="$("$KIVO" data decode 04 12 34 0f 00 00 00 03 61 62 00 01 2>&1)"
[ "$out" = "uint16:4660
string:ab
nil" ] || fail "data decode example chain: $out"
[ "$(echo 0e000000000000000a000001f4 | "$KIVO" data decode)" = "time:10,500" ] \
  || fail "data decode from stdin"
if "$KIVO" data decode 050000 2>/dev/null; then fail "data decode accepted a truncated value"; fi
"$KIVO" data decode 050000 2>&1 | grep -q "malformed buffer: the uint32 value at byte 0 needs 5 bytes, 3 left" \
  || fail "data decode error message"
if "$KIVO" data encode bogus:1 2>/dev/null; then fail "data encode accepted an unknown type"; fi
if "$KIVO" data decode 0x 2>/dev/null; then fail "data decode accepted bad hex"; fi
