# kivo md5, base64, url, crc16, uuid and regex.
codecs_tmp=$(mktemp -d)
printf abc > "$codecs_tmp/abc"
[ "$(printf abc | "$KIVO" md5)" = "900150983cd24fb0d6963f7d28e17f72  -" ] || fail "md5 stdin"
[ "$("$KIVO" md5 "$codecs_tmp/abc")" = "900150983cd24fb0d6963f7d28e17f72  $codecs_tmp/abc" ] ||
  fail "md5 file"
if "$KIVO" md5 "$codecs_tmp/missing" >/dev/null 2>&1; then fail "md5 of a missing file"; fi
[ "$(printf foobar | "$KIVO" base64)" = "Zm9vYmFy" ] || fail "base64 encode"
[ "$(printf 'Zm9v\nYg==\n' | "$KIVO" base64 -d)" = "foob" ] || fail "base64 decode"
if printf 'Zm9v!' | "$KIVO" base64 -d >/dev/null 2>&1; then fail "base64 bad input"; fi
[ "$("$KIVO" url encode 'a b&c/x')" = "a+b%26c%2fx" ] || fail "url encode"
[ "$(printf 'a+b%%26c\n' | "$KIVO" url decode)" = "a b&c" ] || fail "url decode"
if "$KIVO" url decode '100%' >/dev/null 2>&1; then fail "url decode bad escape"; fi
[ "$("$KIVO" url parse '/p?a=1&b=x%20y')" = "base: /p
query: a=1&b=x%20y
param: a = 1
param: b = x y" ] || fail "url parse"
if "$KIVO" url parse '/p?a' >/dev/null 2>&1; then fail "url parse without pairs"; fi
if "$KIVO" url frob x >/dev/null 2>&1; then fail "url unknown action"; fi
[ "$(printf 123456789 | "$KIVO" crc16)" = "0x4b37" ] || fail "crc16"
"$KIVO" uuid 2 | grep -Ecx '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' |
  grep -qx 2 || fail "uuid"
if "$KIVO" uuid 0 >/dev/null 2>&1; then fail "uuid count 0"; fi
[ "$("$KIVO" regex '([a-z]+)=([0-9]+)' 'a=1, bb=22')" = "0-3: a=1
0-1: a
2-3: 1
5-10: bb=22
5-7: bb
8-10: 22" ] || fail "regex"
[ "$(echo 'k=v' | "$KIVO" regex '=')" = "1-2: =" ] || fail "regex stdin"
if "$KIVO" regex '(' x >/dev/null 2>&1; then fail "regex bad pattern"; fi
if "$KIVO" regex 'q' xyz >/dev/null 2>&1; then fail "regex no match"; fi
rm -rf "$codecs_tmp"
