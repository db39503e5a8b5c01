#!/bin/sh
# WebDAV by hand against a writable drive's gateway URL; every answer's status is checked.
set -eu
url=$1
work=$2
fail() { echo "curl.sh: $*" >&2; exit 1; }
expect() {
  want=$1
  shift
  got=$(curl -sS --max-time 30 -o "$work/body" -w '%{http_code}' "$@") || fail "curl $*: exit $?"
  [ "$got" = "$want" ] || fail "$* answered $got, not $want"
}

printf 'curl was here' > "$work/up.txt"
expect 201 -T "$work/up.txt" "$url/Docs/curl.txt"
expect 200 "$url/Docs/curl.txt"
[ "$(cat "$work/body")" = "curl was here" ] || fail "GET gave: $(cat "$work/body")"
expect 201 -X MKCOL "$url/Docs/curl-dir"
expect 405 -X MKCOL "$url/Docs/curl-dir"
expect 201 -X MOVE -H "Destination: $url/Docs/curl-dir/moved.txt" "$url/Docs/curl.txt"
expect 404 "$url/Docs/curl.txt"
expect 207 -X PROPFIND -H "Depth: 1" "$url/Docs/curl-dir/"
grep -q "moved.txt" "$work/body" || fail "the listing lacks moved.txt"
expect 412 -X COPY -H "Overwrite: F" -H "Destination: $url/Docs/given.txt" "$url/Docs/curl-dir/moved.txt"
expect 201 -X COPY -H "Destination: $url/Pics/copy.txt" "$url/Docs/curl-dir/moved.txt"
expect 409 -X DELETE "$url/Docs/curl-dir"
expect 204 -X DELETE "$url/Docs/curl-dir/moved.txt"
expect 204 -X DELETE "$url/Docs/curl-dir"
