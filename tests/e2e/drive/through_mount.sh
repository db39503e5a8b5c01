#!/bin/sh
# Run as the console user on the mounted drive: the everyday file operations, each checked.
set -eu
d=$1
fail() { echo "through_mount: $*" >&2; exit 1; }

# davfs2 adds its own lost+found.
shown=$(ls "$d" | grep -vx 'lost+found' | tr '\n' ' ')
[ "$shown" = "Docs Pics " ] || fail "the drive shows: $shown"
[ "$(cat "$d/Docs/given.txt")" = "from the controller" ] || fail "given.txt reads: $(cat "$d/Docs/given.txt")"

mkdir "$d/Docs/made"
printf 'first' > "$d/Docs/made/a.txt"
printf ' and more' >> "$d/Docs/made/a.txt"
[ "$(cat "$d/Docs/made/a.txt")" = "first and more" ] || fail "a.txt reads: $(cat "$d/Docs/made/a.txt")"
mv "$d/Docs/made/a.txt" "$d/Docs/made/b.txt"
[ ! -e "$d/Docs/made/a.txt" ] || fail "a.txt is still there after the rename"

printf 'gone soon' > "$d/Pics/tmp.txt"
rm "$d/Pics/tmp.txt"
[ ! -e "$d/Pics/tmp.txt" ] || fail "tmp.txt is still there after the delete"
mkdir "$d/Pics/empty"
rmdir "$d/Pics/empty"
