#!/bin/sh
# cadaver's own commands against a writable drive's gateway URL.
set -eu
url=$1
work=$2
cd "$work"
printf 'cadaver was here' > cad.txt
rm -f back.txt
cadaver "$url/" > cadaver.log 2>&1 <<'COMMANDS'
cd Docs
mkcol cad-dir
put cad.txt cad-dir/cad.txt
move cad-dir/cad.txt cad-dir/renamed.txt
get cad-dir/renamed.txt back.txt
quit
COMMANDS
[ "$(cat back.txt)" = "cadaver was here" ] || { cat cadaver.log >&2; exit 1; }
