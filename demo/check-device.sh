#!/bin/sh
# Compares the live file system with a package database using only sqlite3
# and coreutils, independently of the validator. Prints one "MISMATCH ..."
# line per difference, then "MATCH <entries>" or "DIFFERS <count> of <entries>".
# Paths must not hold tabs or newlines (the sample trees have none); no
# field may be empty, since read folds runs of tabs.
# Usage: check-device.sh DATABASE
set -u
db=$1
tab=$(printf '\t')
rows=$(mktemp)
found=$(mktemp)
trap 'rm -f "$rows" "$found"' EXIT

sqlite3 -batch -noheader -separator "$tab" "$db" \
  "SELECT 'd', path, perm, '-' FROM dirs;
   SELECT 'f', path, perm, sha1sum FROM files;
   SELECT 'l', path, 0, target FROM links;" >"$rows" || { echo "MISMATCH cannot read $db"; exit 1; }

mismatch() { echo "MISMATCH $*" | tee -a "$found"; }

# Permission bits, links followed, as a decimal number.
bits() { printf '%d' "0$(stat -L -c %a -- "$1")"; }

while IFS="$tab" read -r kind path perm value; do
  case $kind in
    d)
      if [ ! -d "$path" ]; then mismatch "directory missing: $path"
      elif [ "$(bits "$path")" -ne "$perm" ]; then mismatch "directory bits: $path"
      fi ;;
    f)
      if [ ! -f "$path" ]; then mismatch "file missing: $path"
      elif [ "$(sha1sum -- "$path" | cut -d' ' -f1)" != "$value" ]; then mismatch "file content: $path"
      elif [ "$(bits "$path")" -ne "$perm" ]; then mismatch "file bits: $path"
      fi ;;
    l)
      if [ ! -L "$path" ]; then mismatch "link missing: $path"
      elif [ "$(readlink -- "$path")" != "$value" ]; then mismatch "link target: $path"
      fi ;;
  esac
done <"$rows"

entries=$(wc -l <"$rows")
differences=$(wc -l <"$found")
if [ "$differences" -eq 0 ]; then
  echo "MATCH $entries"
else
  echo "DIFFERS $differences of $entries"
  exit 1
fi
