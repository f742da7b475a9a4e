# kivo sys, kivo shm ls|clean (in a private directory: never other users' files).
"$KIVO" sys | grep -Eq '^machine_id +[0-9a-f]{32}$' || fail "sys machine_id"
"$KIVO" sys | grep -Eq '^platform +x86_64-pc-linux-gnu$' || fail "sys platform"
FENMARSH_PATH=/data/fm "$KIVO" sys | grep -Eq '^project_directory +/data/fm/project$' ||
  fail "sys project_directory"
if "$KIVO" sys extra 2>/dev/null; then fail "sys with an argument"; fi
shm_dir=$(mktemp -d)
printf '12345678abcd' >"$shm_dir/KIVO_SHM_left"
printf '12345678' >"$shm_dir/KIVO_SHM_kept"
ln -s "$shm_dir/target" "$shm_dir/KIVO_SHM_link"
exec 7<"$shm_dir/KIVO_SHM_kept"
"$KIVO" shm ls --root "$shm_dir" | grep -Eq '^left +4 +- +-$' || fail "shm ls left"
"$KIVO" shm ls --root "$shm_dir" | grep -Eq '^kept +0 +- +[0-9,]+$' || fail "shm ls kept"
"$KIVO" shm ls --root "$shm_dir" | grep -q link && fail "shm ls shows a link"
[ "$("$KIVO" shm clean --root "$shm_dir")" = "rm -f $shm_dir/KIVO_SHM_left" ] || fail "shm clean"
[ -e "$shm_dir/KIVO_SHM_kept" ] && [ -L "$shm_dir/KIVO_SHM_link" ] && [ ! -e "$shm_dir/target" ] ||
  fail "shm clean removed too much"
exec 7<&-
if "$KIVO" shm frob --root "$shm_dir" 2>/dev/null; then fail "shm frob accepted"; fi
if "$KIVO" shm ls --bogus 2>/dev/null; then fail "shm unknown option"; fi
rm -rf "$shm_dir"
# kivo shmx: a short stress run with two visitor processes, then the checker.
heap="kivo_smoke_$$"
out=$("$KIVO" shmx stress "$heap" --procs 2 --seconds 0.3) || fail "shmx stress"
echo "$out" | grep -Eq '^processes = 2 \+ creator, allocations = [1-9]' || fail "shmx stress count"
echo "$out" | grep -q '^no problems$' || fail "shmx stress check"
if "$KIVO" shmx info "$heap" 2>/dev/null; then fail "shmx info of a removed heap"; fi
if "$KIVO" shmx stress "$heap" --procs 0 2>/dev/null; then fail "shmx --procs 0"; fi
