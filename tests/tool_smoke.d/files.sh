# kivo ls and kivo watch, on a temporary directory.
files_tmp=$(mktemp -d)
mkdir "$files_tmp/sub"
: > "$files_tmp/b.txt"
: > "$files_tmp/a.txt"
[ "$("$KIVO" ls "$files_tmp" | tr '\n' ' ')" = "a.txt b.txt sub/ " ] || fail "ls"
[ "$(cd "$files_tmp/sub" && : > x && "$KIVO" ls)" = "x" ] || fail "ls of the current directory"
if "$KIVO" ls "$files_tmp/none" 2>/dev/null; then fail "ls of a missing directory"; fi
[ "$("$KIVO" ls "$files_tmp/a.txt" 2>&1)" = "kivo ls: $files_tmp/a.txt: Not a directory" ] || fail "ls of a file"

if "$KIVO" watch "$files_tmp/none" 2>/dev/null; then fail "watch of a missing file"; fi
if "$KIVO" watch 2>/dev/null; then fail "watch without a file"; fi
"$KIVO" watch "$files_tmp/a.txt" > "$files_tmp/watch.out" &
files_pid=$!
# Appending until the monitor reports it: the monitor starts asynchronously.
files_i=0
while [ $files_i -lt 50 ] && ! grep -q . "$files_tmp/watch.out"; do
  echo "line $files_i" >> "$files_tmp/a.txt"
  sleep 0.2
  files_i=$((files_i + 1))
done
kill "$files_pid"
wait "$files_pid" || fail "watch did not end cleanly on SIGTERM"
grep -qx "modified $files_tmp/a.txt" "$files_tmp/watch.out" || fail "watch: $(cat "$files_tmp/watch.out")"
rm -rf "$files_tmp"
