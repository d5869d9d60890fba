#!/usr/bin/env bash
# Checks that a file is a Windows executable of the given kind, from its headers:
#   scripts/check-pe.sh FILE i386|amd64
# i386 means PE32 for machine 0x014c, amd64 PE32+ for machine 0x8664.
set -euo pipefail

file=${1:?usage: $0 FILE i386|amd64}
want=${2:?usage: $0 FILE i386|amd64}
case "$want" in
  i386) want_machine=014c want_magic=010b kind=PE32 ;;
  amd64) want_machine=8664 want_magic=020b kind=PE32+ ;;
  *) echo "unknown machine: $want" >&2; exit 2 ;;
esac

# Little-endian unsigned integer of $2 bytes at offset $1, in hex.
hex_at() {
  od -An -tx1 -j "$1" -N "$2" "$file" | tr -d ' \n' | fold -w2 | tac | tr -d '\n'
}

size=$(stat -c %s "$file")
[[ $size -ge 64 && "$(od -An -c -N 2 "$file" | tr -d ' ')" == "MZ" ]] || { echo "$file: no MZ header" >&2; exit 1; }
pe=$((16#$(hex_at 60 4)))
((pe + 26 <= size)) || { echo "$file: PE header beyond the end of the file" >&2; exit 1; }
[[ "$(hex_at "$pe" 4)" == "00004550" ]] || { echo "$file: no PE signature at $pe" >&2; exit 1; }
machine=$(hex_at $((pe + 4)) 2)
magic=$(hex_at $((pe + 24)) 2)
if [[ "$machine" != "$want_machine" || "$magic" != "$want_magic" ]]; then
  echo "$file: machine 0x$machine, optional header 0x$magic; want $kind for $want (0x$want_machine, 0x$want_magic)" >&2
  exit 1
fi
echo "$file: $kind, machine $want"
