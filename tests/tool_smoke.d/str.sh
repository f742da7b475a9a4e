# kivo str: each operation once, from an argument and from standard input.
[ "$("$KIVO" str hex AB)" = "4142" ] || fail "str hex"
[ "$(printf 'AB\n' | "$KIVO" str hex)" = "4142" ] || fail "str hex from stdin"
[ "$(printf 'AB\n' | "$KIVO" str hex --raw)" = "41420a" ] || fail "str hex --raw"
[ "$("$KIVO" str unhex 414243)" = "ABC" ] || fail "str unhex"
if "$KIVO" str unhex 0G 2>/dev/null; then fail "str unhex accepted 0G"; fi
[ "$("$KIVO" str xml-escape "a<b & 'c'")" = "a&lt;b &amp; &apos;c&apos;" ] || fail "str xml-escape"
[ "$(echo 'a&lt;b &amp; &apos;c&apos;' | "$KIVO" str xml-unescape)" = "a<b & 'c'" ] ||
  fail "str xml-unescape"
if "$KIVO" str xml-unescape 'a&b' 2>/dev/null; then fail "str xml-unescape accepted a&b"; fi
[ "$("$KIVO" str json-escape 'say "hi"\')" = 'say \"hi\"\\' ] || fail "str json-escape"
[ "$("$KIVO" str json-unescape '\u00e9\/')" = "$(printf '\303\251/')" ] || fail "str json-unescape"
if "$KIVO" str json-unescape '\ud83d' 2>/dev/null; then fail "str json-unescape lone surrogate"; fi
[ "$("$KIVO" str split , ',a,,b,' | tr '\n' ' ')" = "a b " ] || fail "str split"
[ "$(printf '  x y \t\n' | "$KIVO" str trim)" = "x y" ] || fail "str trim"
[ "$("$KIVO" str upper 'aZ-1')" = "AZ-1" ] || fail "str upper"
[ "$("$KIVO" str remove - a-b-c)" = "abc" ] || fail "str remove"
[ "$("$KIVO" str int -255 16)" = "-ff" ] || fail "str int"
[ "$("$KIVO" str uint 0xff 2)" = "11111111" ] || fail "str uint"
if "$KIVO" str int 5 37 2>/dev/null; then fail "str int accepted base 37"; fi
"$KIVO" str caseequals ABC abc >/dev/null || fail "str caseequals"
if "$KIVO" str no-such-op x 2>/dev/null; then fail "str unknown op accepted"; fi
