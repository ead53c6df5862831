#!/usr/bin/env bash
# Writes the seed corpora in fuzz/corpus/ from scratch. The committed corpus
# came from this script; run it again only to change the seeds, since crash
# inputs that were added as regression cases are not made here (they live in
# the same folders and are kept).
#
# Usage: fuzz/make_seeds.sh [FWPACK]   (default: build/tools/fwpack)
# Needs xz, md5sum and xxd.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
fwpack=${1:-$here/../build/tools/fwpack}
[ -x "$fwpack" ] || { # A NUL byte in a target: symlink(2) stores only what comes before it.
{
  header 0 0 ""
  u8 2; path l; u8 4; u8 3; printf 'a\0b'; none
  dir_row m 0; none
} > "$val/nul-in-link-target"

echo "make_seeds: no fwpack at $fwpack (pass its path)" >&2; exit 2; }
corpus=$here/corpus
work=$(mktemp -d "${TMPDIR:-$here}/seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------- bytes

u8() { printf "\\x$(printf %02x "$(($1 & 255))")"; }
u16le() { u8 "$1"; u8 $(($1 >> 8)); }
u16be() { u8 $(($1 >> 8)); u8 "$1"; }
str8() { u8 ${#1}; printf '%s' "$1"; }
str16() { u16le ${#1}; printf '%s' "$1"; }

# Recomputes the MD5 in bytes 112..127 of the 128-byte header at offset $2,
# over header bytes 0..111 and the $3 payload bytes after the header.
fix_digest() {
  local file=$1 offset=$2 payload=${3:-0} digest
  digest=$( { dd if="$file" bs=1 skip="$offset" count=112 status=none
              dd if="$file" bs=1 skip=$((offset + 128)) count="$payload" status=none; } | md5sum | cut -c1-32)
  printf '%s' "$digest" | xxd -r -p | dd of="$file" bs=1 seek=$((offset + 112)) conv=notrunc status=none
}

# Writes the 32-bit big-endian value $3 at offset $2 of file $1.
put_be32() {
  printf '%08x' "$3" | xxd -r -p | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

flip_bit() {  # file offset mask
  local byte
  byte=$(dd if="$1" bs=1 skip="$2" count=1 status=none | xxd -p)
  printf '%02x' $((0x$byte ^ $3)) | xxd -r -p | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# ---------------------------------------------------------------- packages

pkg=$corpus/fuzz_package
hdr=$corpus/fuzz_headers
mkdir -p "$pkg" "$hdr"

printf '0123456789' > "$work/ten"
printf 'abcdefghijklmnopqrst' > "$work/twenty"
: > "$work/empty"
printf '#!/bin/sh\necho validator\n' > "$work/treemend"
printf 'not really a library\n' > "$work/libsqlite3.so.0.8.6"
printf 'SQLite format 3\0' > "$work/filesystem.db"

"$fwpack" pack -o "$pkg/two-inner-files" "$work/ten" "$work/twenty" >/dev/null
"$fwpack" pack -o "$pkg/empty-payload" "$work/empty" >/dev/null
"$fwpack" pack -o "$pkg/five-inner-files" "$work/empty" "$work/empty" "$work/treemend" \
  "$work/libsqlite3.so.0.8.6" "$work/filesystem.db" >/dev/null

two=$pkg/two-inner-files
# The package ends after the first inner file: fileSize equals its payload alone.
cp "$two" "$pkg/partial-sum"
put_be32 "$pkg/partial-sum" 88 10
fix_digest "$pkg/partial-sum" 0
# A fileSize that no partial sum reaches: the reader runs into the end of the file.
cp "$two" "$pkg/no-partial-sum"
put_be32 "$pkg/no-partial-sum" 88 29
fix_digest "$pkg/no-partial-sum" 0
{ cat "$two"; printf 'trailing bytes are never read'; } > "$pkg/trailing-bytes"
head -c $(($(stat -c %s "$two") - 5)) "$two" > "$pkg/truncated-payload"
cp "$two" "$pkg/payload-bit-flipped"
flip_bit "$pkg/payload-bit-flipped" 260 0x10
cp "$two" "$pkg/inner-identity-flipped"
flip_bit "$pkg/inner-identity-flipped" 394 0x01
: > "$pkg/empty"
head -c 127 "$two" > "$pkg/127-bytes"
head -c 128 "$two" > "$pkg/128-bytes"
head -c 129 "$two" > "$pkg/129-bytes"

# ---------------------------------------------------------------- headers
# A 16-bit big-endian length, the buffer, then a digest candidate.

package_header() { head -c 128 "$two"; }
inner_header() { dd if="$two" bs=1 skip=128 count=128 status=none; }
{ u16be 128; package_header; } > "$hdr/package-header"
{ u16be 127; package_header; } > "$hdr/package-header-127"
{ u16be 129; package_header; u8 0; } > "$hdr/package-header-129"
{ u16be 1024; package_header; head -c 896 /dev/zero; } > "$hdr/package-header-1024"
{ u16be 128; inner_header; dd if="$two" bs=1 skip=240 count=16 status=none; } > "$hdr/inner-header-with-digest"
{ u16be 128; inner_header; printf 'short'; } > "$hdr/inner-header-short-digest"
{ u16be 0; } > "$hdr/zero-length"
{ u16be 6; printf '\x55\xde\xad\xbe\xef\x55'; } > "$hdr/identity-only"

# ---------------------------------------------------------------- xz blobs
# One scenario byte, a 16-bit big-endian mode, then the blob.

cw=$corpus/fuzz_compressed_writer
mkdir -p "$cw"
blob() {  # name scenario mode < blob
  { u8 "$2"; u16be "$3"; cat; } > "$cw/$1"
}
printf 'hello\n' | xz -0 --check=crc64 > "$work/hello.xz"
printf 'second stream\n' | xz -0 --check=crc32 > "$work/second.xz"
: | xz -0 --check=none > "$work/empty.xz"

blob over-existing-file 0 493 < "$work/hello.xz"
blob new-file 1 420 < "$work/hello.xz"
blob over-link 2 384 < "$work/hello.xz"
blob over-directory 3 493 < "$work/hello.xz"
blob missing-parent 4 493 < "$work/hello.xz"
blob empty-content 0 420 < "$work/empty.xz"
blob empty-blob 0 420 < /dev/null
cat "$work/hello.xz" "$work/second.xz" | blob two-streams 0 493
{ cat "$work/hello.xz"; head -c 4 /dev/zero; cat "$work/second.xz"; head -c 8 /dev/zero; } | blob stream-padding 1 493
{ cat "$work/hello.xz"; printf 'junk'; } | blob trailing-junk 0 493
head -c 20 "$work/hello.xz" | blob truncated 0 493
head -c 65536 /dev/zero | xz -0 --check=sha256 | blob exactly-64k 1 420
head -c 100 /dev/zero | xz --lzma2=dict=64MiB | blob dictionary-over-limit 0 420
printf 'hello\n' | xz --format=lzma | blob lzma-alone 0 420
printf 'hello\n' | xz --format=raw --lzma2=dict=1MiB | blob raw-lzma2 0 420

# ---------------------------------------------------------------- binary deltas

dlt=$corpus/fuzz_delta_decoder
mkdir -p "$dlt"
u24be() { u8 $(($1 >> 16)); u8 $(($1 >> 8)); u8 "$1"; }
u32le() { u16le "$1"; u16le $(($1 >> 16)); }
u64le() { u32le "$1"; u32le $(($1 >> 32)); }
# raw LZMA2 of standard input, with a dictionary of $1 bytes.
raw() { xz --format=raw --lzma2=dict="$1" -c; }
# Writes, for the old content $2 and the limit $3, a delta whose runs are
# the "ADD COPY SEEK" triples $4, whose diff stream holds $5 and whose extra
# stream holds $6 (printf formats), to $dlt/$1.
delta() {
  local name=$1 old=$2 limit=$3 runs=$4 diff=$5 extra=$6 run
  { for run in $runs; do IFS=: read -r a c k <<< "$run"; u64le "$a"; u64le "$c"; u64le "$k"; done; } |
    raw 4KiB > "$work/control"
  printf "$diff" | raw 4KiB > "$work/diff"
  printf "$extra" | raw 4KiB > "$work/extra"
  {
    u16be ${#old}; u24be "$limit"; printf '%s' "$old"
    printf 'NRVP'; u32le 4096; u32le 4096; u32le 4096
    u64le "$(stat -c %s "$work/control")"; u64le "$(stat -c %s "$work/diff")"
    cat "$work/control" "$work/diff" "$work/extra"
  } > "$dlt/$name"
}
delta same-start "hello world" 64 "6:5:0" '\0\0\0\0\0\0' 'there'
delta changed-bytes "abcdef" 64 "6:0:0" '\1\1\1\1\1\1' ''
delta seek-back "0123456789" 64 "4:0:-4 4:2:0" '\0\0\0\0\0\0\0\0' 'xy'
delta empty-content "old" 64 "" '' ''
delta over-limit "hello world" 8 "6:5:0" '\0\0\0\0\0\0' 'there'
delta past-old-end "abc" 64 "4:0:0" '\0\0\0\0' ''
delta diff-left-over "abc" 64 "2:0:0" '\0\0\0' ''
# A run that reads before the old file's start, and one that moves there
# but reads nothing.
delta before-start "abcdef" 64 "2:0:-5 1:0:0" '\0\0\0' ''
delta moves-away-reads-nothing "abcdef" 64 "2:0:-5 0:1:0" '\0\0' 'z'

# ---------------------------------------------------------------- databases
# The row encoding of fuzz/validator_input.md.

val=$corpus/fuzz_validator
mkdir -p "$val"

header() { u8 "$1"; u8 "$2"; u8 "${4:-0}"; str8 "$3"; }  # optionsA optionsB prefix [prefixType]
path() { u8 4; str8 "$1"; }
relpath() { u8 $((4 | 0x80)); str8 "$1"; }
perm() { u8 7; u16le "$1"; }
content() { u8 "${2:-6}"; str16 "$1"; }          # compressed here
digest() { u8 6; }                                # lowercase SHA-1 of the content
size() { u8 6; }                                  # length of the content
target() { u8 4; str8 "$1"; }
none() { u8 0; }
setup_dir() { u8 1; u16le "$1"; }
setup_file() { u8 2; u16le "$1"; str8 "$2"; }
setup_same_file() { u8 6; u16le "$1"; }
setup_link() { u8 3; str8 "$1"; }
dir_row() { u8 0; path "$1"; perm "$2"; }
file_row() { u8 1; path "$1"; perm "$2"; content "$3"; digest; size; }
link_row() { u8 2; path "$1"; target "$2"; }

{
  header 0 0 ""
  dir_row etc 493; none
  dir_row etc/init.d 493; none
  dir_row lib 493; none
  dir_row lib/modules 493; none
  file_row etc/hostname 420 $'device\n'; none
  file_row lib/modules/m.ko 420 module; none
  file_row etc/init.d/rc 493 $'#!/bin/sh\n'; none
  link_row etc/localtime /usr/share/zoneinfo/UTC; none
  link_row lib/libx.so libx.so.1; none
} > "$val/fresh-tree"

{
  header 1 0 ""
  dir_row etc 493; setup_dir 448
  dir_row etc/init.d 493; setup_file 420 "a file where a directory belongs"
  file_row etc/hostname 420 $'device\n'; setup_file 420 $'old name\n'
  file_row etc/motd 420 welcome; setup_same_file 384
  file_row etc/issue 420 same; setup_same_file 420
  link_row etc/localtime /usr/share/zoneinfo/UTC; setup_file 420 "a file where a link belongs"
  link_row etc/mtab ../proc/mounts; setup_dir 493
  link_row etc/rc.local init.d/rc; none
} > "$val/changed-tree"

{
  header 0 0 ""
  u8 0; u8 0; u8 0; none                            # dirs: NULL path, NULL perm
  u8 0; path a; u8 4; str8 755; none                # perm as text
  u8 0; u8 1; u16le 5; u16le 0; u8 3; u16le 0; u16le 0; u16le 0; u16le 0x407f; none
  u8 1; path f1; perm 420; u8 5; str16 "not xz at all"; u8 4; str8 DA39A3EE5E6B4B0D3255BFEF95601890AFD80709; u8 4; str8 12; none
  u8 1; path f2; perm 420; content x; u8 7; u8 2; u16le 65535; u16le 65535; u16le 65535; u16le 65535; none
  u8 1; u8 7; str8 f3; u8 7; u16le 2541; none; none; none; none
  u8 2; path l1; none; none
  u8 2; path l2; u8 1; u16le 7; u16le 0; none
  u8 2; relpath l3; u8 7; str8 t; none
} > "$val/wrong-types"

{
  header 0 0 ""
  dir_row d/ 493; none
  dir_row d//e 448; none
  dir_row ./d/./f 493; none
  dir_row ../escape 493; none
  u8 1; path d/e/$'\x01'hidden; perm 420; content "after a byte"; digest; size; none
  u8 1; u8 4; u8 8; printf 'd/e/n\0ul'; perm 420; content nul; digest; size; none
  u8 1; relpath rel.txt; perm 420; content relative; digest; size; none
  u8 1; relpath /abs-looking; perm 420; content abs; digest; size; none
  link_row d/x /; none
  file_row d/x/y 420 "below a link"; none
  link_row top ../../..; none
  link_row d/. z; none
  link_row "d/with space" "target with space"; none
} > "$val/odd-paths"

{
  header $((0x04 | 0x08 | 0x80)) 1 ""
  dir_row x 493; none
  dir_row x 448; none
  u8 0; path y; u8 4; str8 493; none
  file_row x 420 "same path as a directory"; none
  file_row z 420 one; none
  file_row z 420 two; none
  link_row z z; none
} > "$val/typed-unique-duplicates"

{
  header 0x70 0 ""
  dir_row never 493; none
  file_row never/f 420 never; none
  link_row never/l t; none
} > "$val/no-tables"

{
  header 0x20 2 ""
  dir_row only 493; none
  link_row only/l t; none
  file_row only/f 420 "no files table"; none
} > "$val/no-files-table"

{
  header 2 4 "lib_mod/"
  dir_row lib_mod 493; none
  dir_row libXmod 493; none
  dir_row LIB_MOD 493; none
  file_row lib_mod/a.ko 420 in; none
  file_row libXmod/b.ko 420 "LIKE matches, prefix does not"; none
  file_row LIB_MOD/c.ko 420 "case differs"; none
  file_row outside 420 out; none
  link_row lib_mod/l a.ko; none
  link_row libXmod/l b.ko; none
} > "$val/prefix"

{
  header 0 3 ""
  u8 1; path two-streams; perm 420; u8 $((6 | 0x08)); str16 "first "; str8 second; digest; size; none
  u8 1; path padded; perm 420; u8 $((6 | 0x40 | 0x10)); str16 "crc32 and padding"; digest; size; none
  u8 1; path no-check; perm 420; u8 $((6 | 0x20)); str16 "no check"; digest; size; none
  u8 1; path sha256; perm 420; u8 $((6 | 0x30)); str16 "sha256 check"; digest; size; none
  u8 1; path corrupt; perm 420; u8 7; str16 "one byte goes bad"; u16le 30; u8 4; digest; size; setup_file 420 "old content stays"
  u8 1; path empty; perm 420; content ""; digest; size; none
  u8 1; path garbage; perm 420; u8 5; str16 $'\xfd7zXZgarbage'; u8 4; str8 0; u8 1; u16le 100; u16le 0; none
} > "$val/blobs"

{
  header 1 0 ""
  dir_row late/child 493; none
  dir_row late 493; none
  file_row missing/parent/f 420 orphan; none
  file_row adir 420 "a directory stands here"; setup_dir 493
  dir_row afile 493; setup_file 420 "a file stands here"
  link_row alink-dir t; setup_dir 493
  link_row alink-link right; setup_link wrong
  dir_row perms 511; setup_dir 0
  file_row perms/setuid $((04000 | 0755)) x; none
} > "$val/occupied"

# A NUL byte in a target: symlink(2) stores only what comes before it.
{
  header 0 0 ""
  u8 2; path l; u8 4; u8 3; printf 'a\0b'; none
  dir_row m 0; none
} > "$val/nul-in-link-target"

echo "make_seeds: $(find "$corpus" -type f | wc -l) files, $(du -sh "$corpus" | cut -f1)"
