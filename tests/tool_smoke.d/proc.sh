# kivo proc single: a second holder of one name is refused; kivo log-level
# rewrites a level file.
name="smoke_$$"
"$KIVO" proc single "$name" --for 3000 > "/tmp/kivo_smoke_$$.out" &
holder=$!
i=0
while ! grep -q "first instance of $name" "/tmp/kivo_smoke_$$.out" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 200 ] || fail "proc single did not start"; sleep 0.05
done
if "$KIVO" proc single "$name" 2>"/tmp/kivo_smoke_$$.err"; then fail "second instance accepted"; fi
grep -q "another instance holds the name" "/tmp/kivo_smoke_$$.err" || fail "proc single: held name"
# Other refusals say their own cause.
if "$KIVO" proc single "a/b" 2>"/tmp/kivo_smoke_$$.err"; then fail "name with / accepted"; fi
grep -q "invalid name" "/tmp/kivo_smoke_$$.err" || fail "proc single: invalid name"
mkdir "/tmp/kivo_proc_${name}_d.pid"
if "$KIVO" proc single "${name}_d" 2>"/tmp/kivo_smoke_$$.err"; then fail "directory accepted"; fi
grep -q "cannot use the lock file" "/tmp/kivo_smoke_$$.err" || fail "proc single: refused file"
rmdir "/tmp/kivo_proc_${name}_d.pid"
rm -f "/tmp/kivo_smoke_$$.err"
kill -TERM $holder
wait $holder || fail "proc single did not end cleanly on SIGTERM"
"$KIVO" proc single "$name" --for 0 | grep -q "first instance of $name" || fail "proc single again"
rm -f "/tmp/kivo_smoke_$$.out" "/tmp/kivo_proc_$name.pid"

dir=$(mktemp -d)
printf 'INFO\n' > "$dir/app"
[ "$("$KIVO" log-level --dir "$dir" app trace)" = "app: TRACE" ] || fail "log-level"
[ "$(cat "$dir/app")" = "TRACE" ] || fail "log-level file"
ln -s "$dir/app" "$dir/link"
if "$KIVO" log-level --dir "$dir" link WARN 2>/dev/null; then fail "log-level through a link"; fi
if "$KIVO" log-level --dir "$dir" app LOUD 2>/dev/null; then fail "log-level LOUD accepted"; fi
if "$KIVO" log-level --dir "$dir" missing WARN 2>/dev/null; then fail "log-level created a file"; fi
[ ! -e "$dir/missing" ] || fail "log-level created a file"
rm -rf "$dir"
