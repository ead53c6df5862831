#!/usr/bin/env bash
# Writes the performance report from a measuring run's results, without
# measuring anything: DATA/machine.tsv and DATA/results.tsv (as
# scripts/bench/measure.sh writes them) become the Markdown report at DOC and,
# when gnuplot is there, its plot performance-scaling.png beside it.
#
# Usage: scripts/bench/render.sh DATA DOC
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: scripts/bench/render.sh DATA DOC" >&2; exit 2; }
data=$1 doc=$2
die() { echo "bench: $*" >&2; exit 1; }
if [ ! -f "$data/machine.tsv" ] || [ ! -f "$data/results.tsv" ]; then
  die "no results in $data (run scripts/bench.sh)"
fi

declare -A I V P R   # machine and run lines; each figure's value, peer and ratio
while IFS=$'\t' read -r key value; do
  I[$key]=$value
done < "$data/machine.tsv"
goals=()
scaling_names=()
while IFS=$'\t' read -r name value peer ratio goal met what; do
  V[$name]=$value P[$name]=$peer R[$name]=$ratio
  if [ "$goal" != - ]; then
    # The goal applies to the ratio, or to the value of a row without peer.
    figure=$ratio
    [ "$peer" != - ] || figure=$value
    goals+=("| $what | $figure | $goal | $met |")
  fi
  if [[ $name =~ ^s[0-9]+\.files$ ]]; then
    scaling_names+=("${name%.files}")
  fi
done < <(tail -n +2 "$data/results.tsv")
[ ${#scaling_names[@]} -eq 3 ] || die "$data/results.tsv holds ${#scaling_names[@]} scaling trees, not 3"

MiB=$((1 << 20))
info() { echo "${I[$1]:-}"; }
value() { echo "${V[$1]:-}"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# row CELL...: one row of a Markdown table.
row() { printf '|'; printf ' %s |' "$@"; printf '\n'; }
size_text() { if [ "$1" -ge "$MiB" ]; then echo "$(($1 / MiB)) MiB"; else echo "$(($1 / 1024)) KiB"; fi; }

plot_name=performance-scaling.png
plot=$(dirname "$doc")/$plot_name
have_plot=0
if command -v gnuplot >/dev/null; then
  {
    # shellcheck disable=SC2016 # a gnuplot data block, not a shell variable
    echo '$scaling << EOD'
    for n in "${scaling_names[@]}"; do
      echo "${n#s} $(value "$n.validate") ${P[$n.validate]} $(value "$n.repair") ${P[$n.repair]}"
    done
    echo 'EOD'
    cat <<GNUPLOT
set terminal pngcairo size 900,560 font ",10"
set output "$plot"
set title "Time against tree size (small files)"
set xlabel "files in the tree"
set ylabel "seconds"
set logscale xy
set grid
set key left top
plot \$scaling using 1:4 with linespoints lw 2 lc rgb "#b03030" pt 7 title "treemend repair from empty", \\
     \$scaling using 1:5 with linespoints lw 2 lc rgb "#b03030" pt 6 dt 2 title "xz -d of the same blobs", \\
     \$scaling using 1:2 with linespoints lw 2 lc rgb "#2050b0" pt 5 title "treemend validation, tree matches", \\
     \$scaling using 1:3 with linespoints lw 2 lc rgb "#2050b0" pt 4 dt 2 title "sha1sum of the same files"
GNUPLOT
  } | gnuplot && have_plot=1 || echo "bench: gnuplot failed; no plot" >&2
else
  echo "bench: gnuplot is missing (Debian package gnuplot-nox); no plot" >&2
fi

# tree_row OPERATION FIGURE PEER_TEXT: one line of the tree's table.
tree_row() { row "$1" "$(value "$2")" "$3" "${P[$2]}" "${R[$2]}"; }

write_doc() {
  local n
  echo "# Performance"
  echo
  if [ "$(info run.full)" = 1 ]; then
    echo "Written by \`scripts/bench.sh\` from its last full run. Run it again to refresh every figure here."
  else
    echo "Written by \`scripts/bench.sh\` (scale $(info run.scale), smoke $(info run.smoke)): not a full run."
  fi
  echo
  echo "## Machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| Date | $(info run.date) |"
  echo "| CPU | $(info machine.cpu), $(info machine.nproc) logical CPUs (every program here but \`fwpack db\`, \`mksquashfs\` and \`xz -T0\` uses one) |"
  echo "| Memory | $(info machine.memory) |"
  echo "| Kernel | $(info machine.kernel) |"
  echo "| File system of the bench folder | $(info machine.fs) |"
  echo "| Load average (1 min) at start and end of the run | $(info run.load.start), $(info run.load.end) |"
  echo "| Build | $(info machine.build) |"
  echo "| Databases | built by \`fwpack db\` with xz preset $(info run.preset) |"
  echo
  if [ "$(info run.repeat)" = 1 ]; then
    echo "Each figure is from one run, with"
  else
    echo "Each figure is the fastest of $(info run.repeat) runs (one run when the first took over $(info run.long) s), with"
  fi
  echo "the page cache warm and the project and its peer taking turns. Times are wall-clock seconds"
  echo "of the whole program. Peak memory is the largest resident set (as \`wait4\` reports it) of the"
  echo "program and of the children it waited for. Before every repair the device folder is emptied"
  echo "and everything synced."
  echo
  echo "## Goals"
  echo
  echo "| Goal | Figure | Limit | Met |"
  echo "|---|---|---|---|"
  printf '%s\n' "${goals[@]}"
  echo
  echo "## MD5"
  echo
  echo "\`md5_append\` against OpenSSL's MD5 through EVP, in the same benchmark binary (MB/s, 10^6 bytes)."
  echo
  echo "| Buffer | ours | OpenSSL | ours / OpenSSL |"
  echo "|---|---|---|---|"
  for n in 65536 16777216; do
    echo "| $(size_text "$n") | $(value "md5.$n") | ${P[md5.$n]} | ${R[md5.$n]} |"
  done
  echo
  echo "Streaming a cached file through the digest, by read size (MB/s): the package reader and the"
  echo "validator's file digest read 64 KiB at a time, close to the best here with a small fixed buffer."
  echo
  echo "| Read size | MD5 (ours) | SHA-1 (OpenSSL) |"
  echo "|---|---|---|"
  for n in 1024 4096 16384 65536 262144 1048576; do
    [ -n "$(value "readsize.md5.$n")" ] || continue
    echo "| $(size_text "$n") | $(value "readsize.md5.$n") | $(value "readsize.sha1.$n") |"
  done
  echo
  echo "## Package verification"
  echo
  echo "| Package | \`fwpack inspect\` (s) | \`md5sum\` (s) | ratio |"
  echo "|---|---|---|---|"
  echo "| $(mib $(($(value pkg.bytes) / 1024))) MiB | $(value pkg) | ${P[pkg]} | ${R[pkg]} |"
  echo
  echo "## A tree of $(value tree.files) files"
  echo
  echo "$(value tree.files) files in $(value tree.dirs) folders with $(value tree.links) symbolic links,"
  echo "$(mib $(($(value tree.bytes) / 1024))) MiB in all, sizes from a few bytes to"
  echo "$(mib $(($(value tree.largest) / 1024))) MiB (most below 100 KiB); text, program-like and"
  echo "incompressible contents. The database is $(mib $(($(value tree.dbbytes) / 1024))) MiB."
  echo
  row Operation "treemend (s)" peer "peer (s)" ratio
  row --- --- --- --- ---
  tree_row "validation, tree matches its database" tree.validate "\`sha1sum\` of every file"
  tree_row "repair from an empty device" tree.repair "\`xz -d -k\` of every blob"
  if [ -n "$(value tree.repair.nosync)" ]; then
    tree_row "repair, every sync a no-op (eatmydata)" tree.repair.nosync "\`xz -d -k\` of every blob"
  fi
  tree_row "repair from an empty device" tree.repair.peersync "\`xz -d -k\`, then \`sync\`"
  echo
  echo "The peers run through \`xargs\`, a few processes for all files; \`xz\` finds its output folders"
  echo "in place, while treemend creates them. treemend also confirms each written file's digest and"
  echo "makes each file durable before it replaces the old one; \`xz\` leaves its output to the page cache."
  if [ -n "$(value tree.repair.nosync)" ]; then
    echo "With every sync disabled the repair takes $(value tree.repair.nosync) s instead of $(value tree.repair) s:"
    echo "syncing accounts for $(awk -v a="$(value tree.repair)" -v b="$(value tree.repair.nosync)" \
      'BEGIN { printf "%.0f", (a - b) / a * 100 }') % of the repair time."
  fi
  echo
  echo "Peak memory: treemend $(mib "$(value tree.treemend.kib)") MiB (it reads each file's compressed"
  echo "content from the database in 64 KiB pieces; the largest file here holds $(mib $(($(value tree.largest) / 1024))) MiB);"
  echo "fwpilot's package work $(mib "$(value tree.stage.kib)") MiB; \`fwpack inspect\` $(mib "$(value tree.inspect.kib)") MiB."
  echo
  echo "## Scaling"
  echo
  echo "Trees of small files (16 bytes to $(($(info run.scaling.max) / 1024)) KiB, log-uniform), in folders of about 25."
  echo
  row Files MiB "validation (s)" "\`sha1sum\` (s)" ratio "repair (s)" "\`xz -d\` (s)" ratio "treemend peak (MiB)" \
    "fwpilot package work peak (MiB)" "\`fwpack inspect\` peak (MiB)"
  row --- --- --- --- --- --- --- --- --- --- ---
  for n in "${scaling_names[@]}"; do
    row "$(value "$n.files")" "$(mib $(($(value "$n.bytes") / 1024)))" \
      "$(value "$n.validate")" "${P[$n.validate]}" "${R[$n.validate]}" \
      "$(value "$n.repair")" "${P[$n.repair]}" "${R[$n.repair]}" \
      "$(mib "$(value "$n.treemend.kib")")" "$(mib "$(value "$n.stage.kib")")" "$(mib "$(value "$n.inspect.kib")")"
  done
  echo
  echo "Time for ten times the files: validation ${R[scaling.validate.1]} and ${R[scaling.validate.2]},"
  echo "repair ${R[scaling.repair.1]} and ${R[scaling.repair.2]}."
  echo
  if [ "$have_plot" = 1 ]; then
    echo "![Time against tree size, treemend beside its peers]($plot_name)"
    echo
  fi
  echo "fwpilot's package work is measured with \`fw_bench_package_stage\` (bench/), which parses and"
  echo "verifies the package and extracts inner files 2, 3 and 4 exactly as the driver does, linked"
  echo "like fwpilot; the whole of fwpilot runs only inside the device sandbox."
  if [ -n "$(value large.repair)" ]; then
    echo
    echo "## One large file"
    echo
    echo "A device that lacks one file of $(mib $(($(value large.bytes) / 1024))) MiB (a database of"
    echo "$(mib $(($(value large.dbbytes) / 1024))) MiB): treemend decodes its content through a fixed buffer, reading the"
    echo "blob from the database in 64 KiB pieces, so its memory does not grow with the file."
    echo
    row "" "time (s)" "peak memory (MiB)"
    row --- --- ---
    row "treemend repair" "$(value large.repair)" "$(value memory.large)"
    row "\`xz -d -k\` of the blob" "${P[large.repair]}" "$(mib "$(value large.xz.kib)")"
    echo
  fi
  if [ -n "$(value tree.db)" ]; then
    echo "## Building the database"
    echo
    echo "\`fwpack db\` (xz preset $(info run.preset)) of the trees above, on all $(info run.db.cores) cores (its default) and with"
    echo "\`-j 1\`; both write the same bytes, which the run checks. Each job holds an xz encoder"
    echo "(about 94 MiB at presets 6 to 9 for files of 8 MiB and more)."
    echo
    row Tree Files MiB "all cores (s)" "\`-j 1\` (s)" "speed-up" "peak, all cores (MiB)" "peak, \`-j 1\` (MiB)"
    row --- --- --- --- --- --- --- ---
    for n in tree "${scaling_names[@]}"; do
      row "$n" "$(value "$n.files")" "$(mib $(($(value "$n.bytes") / 1024)))" "$(value "$n.db")" "${P[$n.db]}" \
        "$(awk -v a="${P[$n.db]}" -v b="$(value "$n.db")" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" \
        "$(mib "$(value "$n.db.kib")")" "$(mib "$(value "$n.db.j1.kib")")"
    done
    echo
    echo "### Against mksquashfs and tar | xz on a real root file system"
    echo
    if [ -n "$(value rootfs.db)" ]; then
      echo "An armhf Debian 12 root file system (\`scripts/armhf-rootfs.sh --bench\`: mmdebstrap, minbase plus the"
      echo "packages of a fuller product image) of $(value rootfs.files) files, $(mib $(($(value rootfs.bytes) / 1024))) MiB, extracted once with its owners and attributes. All"
      echo "three run on every core and take turns; the ratios are against \`mksquashfs\` in the same rounds."
      echo
      row Tool "time (s)" "ratio to mksquashfs" "output (MiB)"
      row --- --- --- ---
      row "\`fwpack db\` (all cores, xz preset 6 per file)" "$(value rootfs.db)" "${R[rootfs.db]}" \
        "$(mib $(($(value rootfs.db.outbytes) / 1024)))"
      row "\`mksquashfs DIR OUT -comp xz -noappend\`" "$(value rootfs.squashfs)" 1.000 \
        "$(mib $(($(value rootfs.squashfs.outbytes) / 1024)))"
      if [ -n "$(value rootfs.squashfs.bcj)" ]; then
        row "\`mksquashfs DIR OUT -comp xz -Xbcj armthumb -noappend\`" "$(value rootfs.squashfs.bcj)" \
          "${R[rootfs.squashfs.bcj]}" "$(mib $(($(value rootfs.bcjsquashfs.outbytes) / 1024)))"
      fi
      row "\`tar -C DIR -cf - . \\| xz -T0 -6\`" "$(value rootfs.tarxz)" "${R[rootfs.tarxz]}" \
        "$(mib $(($(value rootfs.tarxz.outbytes) / 1024)))"
      row "\`xz -6 -T1\` of the largest file alone" "$(value rootfs.largest)" "${R[rootfs.largest]}" -
      echo
      echo "\`fwpack db\` against \`tar | xz\`: ${R[rootfs.db.tarxz]}. Peak memory of \`fwpack db\`:"
      echo "$(mib "$(value rootfs.db.kib)") MiB. The largest file, $(info rootfs.largest) ($(mib $(($(value rootfs.largest.bytes) / 1024))) MiB),"
      echo "would take one core for the time of the last row as one xz stream; \`fwpack db\` cuts every file"
      echo "over 4 MiB into pieces of 4 MiB that all cores compress at once (one stream each, stored back to"
      echo "back), as \`mksquashfs\` and \`xz -T0\` split their input into blocks. The workers take the"
      echo "largest waiting file first, and the pieces of a file before any other file."
      if [ -n "$(value rootfs.full.size)" ]; then
        echo
        echo "What a full update sends: \`fwpack build\` of the same tree (its armhf treemend and SQLite library"
        echo "included) is $(value rootfs.full.size) bytes, ${R[rootfs.full.size]} of the \`mksquashfs -comp xz\` image"
        echo "($(value rootfs.squashfs.outbytes) bytes) and ${R[rootfs.full.bcj]} of the image with \`-Xbcj armthumb\`."
        echo "Identical files share one content, and files of up to 64 KiB are compressed together in"
        echo "groups of about 1 MiB (one stream for ARM code, one for the rest), which the device decodes"
        echo "up to the member it writes; every other file is one xz stream of its own (a file over 4 MiB:"
        echo "one per piece). 32-bit ARM ELF files go through the ARM-Thumb branch filter first."
      fi
    else
      echo "Not measured in this run: $(info run.rootfs.missing)."
    fi
    echo
  fi
  if [ -n "$(value delta.size)" ]; then
    echo "## Delta package of an update"
    echo
    echo "The tree above with two libraries and one program replaced by the builds that the host's apt"
    echo "sources offer ($(info delta.versions)), taken from their armhf packages:"
    echo
    row File "bytes now" "bytes in the base"
    row --- --- ---
    local i
    for i in 0 2 4; do
      [ -n "$(value "delta.file.$i")" ] || continue
      row "$(info "delta.file.$i")" "$(value "delta.file.$i")" "${P[delta.file.$i]}"
    done
    echo
    echo "\`fwpack build --base\` against the base tree's database, beside the full \`fwpack build\` of the"
    echo "same tree; both carry the armhf treemend and the tree's SQLite library"
    echo "($(mib $(($(value delta.inner) / 1024))) MiB together)."
    echo
    row Package bytes "ratio to full"
    row --- --- ---
    row full "${P[delta.size]}" 1.000
    row delta "$(value delta.size)" "${R[delta.size]}"
    echo
    echo "\`fwpack diff\` of the base database and the delta: $(info delta.summary)"
    write_peers
  elif [ -n "$(info run.delta.missing)" ]; then
    echo "## Delta package of an update"
    echo
    echo "Not measured in this run: $(info run.delta.missing)."
  fi
}
# The update's peers (scripts/bench/peers.sh), built and applied in the same run.
write_peers() {
  echo
  echo "### Against the peers of an update"
  echo
  if [ -z "$(value peer.ostree.size)" ]; then
    echo "Not measured in this run: $(info run.peers.missing)."
    return
  fi
  echo "The same update as the peers send it, each built from the two trees and applied on this host in"
  echo "the same run (apply: \`ostree static-delta apply-offline\` into a bare repository at the old"
  echo "commit, \`xdelta3 -d\` and \`bspatch\` against the old tar or files, treemend on the delta's"
  echo "database moved under a copy of the old tree). The goal's ratio is the thin delta"
  echo "(\`fwpack build --thin --base\`, no validator or library) to the OSTree static delta."
  echo
  row "What is sent" bytes "ratio to OSTree" "build (s)" "build peak (MiB)" "apply (s)" "apply peak (MiB)"
  row --- --- --- --- --- --- ---
  peer_row() {
    row "$1" "$(value "$2")" "$3" "$(value "peer.$4.build")" "$(mib "$(value "peer.$4.build.kib")")" \
      "$(value "peer.$5.apply")" "$(mib "$(value "peer.$5.apply.kib")")"
  }
  peer_row "OSTree static delta (\`ostree static-delta generate --inline\`)" peer.ostree.size 1.000 ostree ostree
  peer_row "\`xdelta3 -e -9\` of the sorted tars" peer.xdelta.size "${R[peer.xdelta.size]}" xdelta xdelta
  peer_row "\`bsdiff\` of the changed files" peer.bsdiff.size "${R[peer.bsdiff.size]}" bsdiff bsdiff
  row "\`fwpack build --base\` delta" "$(value delta.ostree.full)" "${R[delta.ostree.full]}" - - \
    "$(value peer.ours.apply)" "$(mib "$(value peer.ours.apply.kib)")"
  peer_row "\`fwpack build --thin --base\` delta" delta.ostree "${R[delta.ostree]}" thin ours
}
# The booted ARM device's section comes from its own run (bench.sh
# --armdevice): a report written again keeps it.
kept=""
if [ -f "$doc" ]; then
  kept=$(sed -n '/^## On the booted ARM device$/,/^## /{/^## /!p;/^## On the booted ARM device$/p}' "$doc")
fi
{
  write_doc
  if [ -n "$kept" ]; then
    echo
    printf '%s\n' "$kept"
  fi
} > "$doc.partial"
mv "$doc.partial" "$doc"
