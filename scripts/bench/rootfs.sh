# The real root file system part of the benchmark, sourced by
# scripts/bench/measure.sh (it uses that script's variables and helpers):
#
#   bench_rootfs   fwpack db of an armhf Debian tree against mksquashfs -comp xz
#                  (also with -Xbcj armthumb) and tar | xz -T0, all on every
#                  core, taking turns; the full package's size against the
#                  images
#   bench_delta    the package of an update of that tree that replaces two
#                  libraries and one program by the builds of the security
#                  suite, as a delta against the tree's database and in full
#                  (and its peers, scripts/bench/peers.sh)
#
# The tree comes from scripts/armhf-rootfs.sh --bench (a tarball cached outside the
# checkout) and is extracted once, as root so that owners, modes and
# attributes are kept, into the inputs folder. Without root, the script or
# the tools it needs, both parts are left out and the report says why.
# shellcheck shell=bash disable=SC2154 # measure.sh sets the variables

# shellcheck source=scripts/bench/peers.sh
source "$root/scripts/bench/peers.sh"

rootfs_dir=$inputs/rootfs
# The update: PACKAGE PATH, each file taken from the package's candidate
# build (the newest the host's apt sources offer). ldconfig has one name
# only; the libraries are the two of OpenSSL's library package.
rootfs_update=(
  libssl3 /usr/lib/arm-linux-gnueabihf/libcrypto.so.3
  libssl3 /usr/lib/arm-linux-gnueabihf/libssl.so.3
  libc-bin /usr/sbin/ldconfig
)

# rootfs_missing: why the real tree cannot be measured here, or nothing.
rootfs_missing() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "the extraction keeps the tree's owners, which needs root"
  elif [ ! -x "$root/scripts/armhf-rootfs.sh" ]; then
    echo "scripts/armhf-rootfs.sh is missing"
  elif ! command -v mksquashfs >/dev/null; then
    echo "mksquashfs is missing (scripts/setup.sh installs squashfs-tools)"
  fi
}

# make_rootfs: the tree in $rootfs_dir/src, extracted again only when the
# cached tarball changed.
make_rootfs() {
  local tarball
  # The fuller tree: a build pipeline's figures on a product image, not on
  # the smallest system that boots.
  tarball=$("$root/scripts/armhf-rootfs.sh" --bench) || die "scripts/armhf-rootfs.sh --bench failed"
  local recipe
  recipe="tarball $tarball $(stat -c '%s %Y' "$tarball")"
  if [ "$fresh" = 0 ] && [ -f "$rootfs_dir/recipe" ] && [ "$(cat "$rootfs_dir/recipe")" = "$recipe" ]; then
    return
  fi
  rm -rf "$rootfs_dir"
  mkdir -p "$rootfs_dir/src"
  echo "bench: extracting $tarball" >&2
  tar --xattrs --xattrs-include='*' --acls --numeric-owner -xpf "$tarball" -C "$rootfs_dir/src" ||
    die "cannot extract $tarball"
  echo "$recipe" > "$rootfs_dir/recipe"
}

# turns GROUP -- GROUP ...: each GROUP is LABEL PREPARE STDOUT COMMAND... as
# for measure_once (with no "--" of its own); the commands take turns, each round starting with the
# next one, the fastest of the rounds counting.
turns() {
  local groups=() group="" arg
  for arg in "$@" --; do
    if [ "$arg" = -- ]; then
      groups+=("$group")
      group=""
    else
      group+=$(printf '%q ' "$arg")
    fi
  done
  local n=${#groups[@]} rounds=1 round i
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < n; i++)); do
      eval "measure_once ${groups[(round + i) % n]}"
    done
    if [ "$round" = 0 ]; then
      local first
      read -r first _ <<< "${groups[0]}"
      rounds=$(rounds_after "${T[$(eval "printf %s $first")]}")
    fi
  done
}

rootfs_db_removed() { rm -f "$work/rootfs.db"; settle; }
rootfs_squashfs_removed() { rm -f "$work/rootfs.squashfs"; settle; }
rootfs_squashfs_bcj_removed() { rm -f "$work/rootfs.bcj.squashfs"; settle; }
rootfs_tarxz_removed() { rm -f "$work/rootfs.tar.xz"; settle; }
# xz skips the work when its output is /dev/null, so the output is a file.
rootfs_largest_removed() { rm -f "$work/rootfs.largest.xz"; settle; }

bench_rootfs() {
  local src=$rootfs_dir/src largest
  find "$src" -type f -print0 | xargs -0 cat > /dev/null
  settle
  # One file's xz stream takes one core: compressing the largest file alone
  # is the least time a builder that compresses whole files can take.
  largest=$(find "$src" -type f -printf '%s %p\n' | sort -n | tail -n1 | cut -d' ' -f2-)
  # shellcheck disable=SC2016 # the arguments expand in the inner shell
  turns rootfs.db rootfs_db_removed /dev/null "$fwpack" db "$src" -o "$work/rootfs.db" --quiet \
    -- rootfs.squashfs rootfs_squashfs_removed /dev/null mksquashfs "$src" "$work/rootfs.squashfs" -comp xz \
    -noappend -no-progress \
    -- rootfs.squashfs.bcj rootfs_squashfs_bcj_removed /dev/null mksquashfs "$src" "$work/rootfs.bcj.squashfs" \
    -comp xz -Xbcj armthumb -noappend -no-progress \
    -- rootfs.tarxz rootfs_tarxz_removed /dev/null bash -c 'set -o pipefail; tar -C "$1" -cf - . | xz -T0 -6 > "$2"' \
    bash "$src" "$work/rootfs.tar.xz" \
    -- rootfs.largest rootfs_largest_removed "$work/rootfs.largest.xz" xz -6 -T1 -c "$largest"
  local files bytes
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -s -B1 --apparent-size "$src" | cut -f1)
  row rootfs.files "$files"
  row rootfs.bytes "$bytes"
  goal_row rootfs.db "${T[rootfs.db]}" "${T[rootfs.squashfs]}" "$(ratio "${T[rootfs.db]}" "${T[rootfs.squashfs]}")" \
    "<=" 0.8 "fwpack db time / mksquashfs -comp xz time, armhf root file system"
  row rootfs.squashfs "${T[rootfs.squashfs]}"
  row rootfs.squashfs.bcj "${T[rootfs.squashfs.bcj]}" "${T[rootfs.squashfs]}"
  row rootfs.tarxz "${T[rootfs.tarxz]}" "${T[rootfs.squashfs]}"
  row rootfs.db.tarxz "${T[rootfs.db]}" "${T[rootfs.tarxz]}"
  row rootfs.db.kib "${M[rootfs.db]}"
  row rootfs.largest "${T[rootfs.largest]}" "${T[rootfs.squashfs]}"
  row rootfs.largest.bytes "$(stat -c %s "$largest")"
  info rootfs.largest "${largest#"$src"}"
  local out
  for out in db squashfs bcj.squashfs tar.xz; do
    row "rootfs.${out//./}.outbytes" "$(stat -c %s "$work/rootfs.$out")"
  done
  # What a full update sends: the package of the tree, its validator and
  # SQLite library included, against the image of the same tree.
  local validator sqlite full image bcj
  validator=$(armhf_treemend)
  sqlite=$(cd "$src/usr/lib/arm-linux-gnueabihf" && readlink -f libsqlite3.so.0)
  "$fwpack" build --rootfs "$src" --validator "$validator" --sqlite "$sqlite" -o "$work/rootfs-full.pkg" \
    --quiet > /dev/null || die "fwpack build of the tree failed"
  full=$(stat -c %s "$work/rootfs-full.pkg")
  image=$(stat -c %s "$work/rootfs.squashfs")
  bcj=$(stat -c %s "$work/rootfs.bcj.squashfs")
  goal_row rootfs.full.size "$full" "$image" "$(ratio "$full" "$image")" "<=" 1.0 \
    "full package size / mksquashfs -comp xz image size, armhf root file system"
  row rootfs.full.bcj "$full" "$bcj"
  # The database is the base of the delta that follows.
  mv "$work/rootfs.db" "$rootfs_dir/base.db"
  rm -f "$work/rootfs.squashfs" "$work/rootfs.bcj.squashfs" "$work/rootfs.tar.xz" "$work/rootfs.largest.xz" \
    "$work/rootfs-full.pkg"
  echo "rootfs: $files files, $(mib $((bytes / 1024))) MiB: fwpack db ${T[rootfs.db]} s," \
    "mksquashfs ${T[rootfs.squashfs]} s, tar | xz ${T[rootfs.tarxz]} s" \
    "(fwpack db / mksquashfs $(ratio "${T[rootfs.db]}" "${T[rootfs.squashfs]}"));" \
    "full package $full bytes, image $image ($(ratio "$full" "$image")), with -Xbcj armthumb $bcj"
}

# tree_version PACKAGE: the package's version in the extracted tree.
tree_version() {
  awk -v p="$1" '/^Package:/ { name = $2 } /^Version:/ && name == p { print $2; exit }' \
    "$rootfs_dir/src/var/lib/dpkg/status"
}

# fetch_update: the other builds, as debs in $rootfs_dir/debs, fetched once;
# prints why not when the host's apt offers no other build.
fetch_update() {
  local debs=$rootfs_dir/debs i pkg have want
  mkdir -p "$debs"
  for ((i = 0; i < ${#rootfs_update[@]}; i += 2)); do
    pkg=${rootfs_update[i]}
    have=$(tree_version "$pkg")
    want=$(apt-cache policy "$pkg:armhf" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    if [ -z "$want" ] || [ "$want" = "(none)" ] || [ "$want" = "$have" ]; then
      echo "apt offers no other armhf build of $pkg than the tree's ${have:-none}"
      return
    fi
    if ! compgen -G "$debs/${pkg}_*.deb" >/dev/null; then
      (cd "$debs" && apt-get download -qq "$pkg:armhf=$want" >/dev/null 2>&1) || {
        echo "cannot download $pkg:armhf=$want"
        return
      }
    fi
  done
}

armhf_treemend() {
  local dir=$build/armhf
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DFWUP_BUILD_TOOLS=OFF -DFWUP_BUILD_BENCH=OFF \
      > /dev/null || die "cannot configure the armhf build"
  fi
  cmake --build "$dir" --target treemend > "$dir/bench-build.log" 2>&1 ||
    { tail -30 "$dir/bench-build.log" >&2; die "the armhf build failed"; }
  echo "$dir/validator/treemend"
}

bench_delta() {
  local why
  why=$(fetch_update)
  if [ -n "$why" ]; then
    info run.delta.missing "$why"
    echo "bench: delta not measured: $why" >&2
    return
  fi
  local new=$work/rootfs-new i pkg path deb versions=""
  rm -rf "$new"
  cp -a "$rootfs_dir/src" "$new"
  for ((i = 0; i < ${#rootfs_update[@]}; i += 2)); do
    pkg=${rootfs_update[i]} path=${rootfs_update[i + 1]}
    deb=$(compgen -G "$rootfs_dir/debs/${pkg}_*.deb" | head -n1)
    # Written in place, so that the file keeps its owner, mode and links.
    # The tree merges /usr; a package may still ship the file outside it.
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$path" > "$new$path" 2>/dev/null ||
      dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".${path#/usr}" > "$new$path" || die "$deb holds no $path"
    cmp -s "$rootfs_dir/src$path" "$new$path" && die "$path of $deb is the tree's own build"
    case " $versions " in
      *" $pkg "*) ;;
      *) versions+="$pkg $(tree_version "$pkg") -> $(dpkg-deb -f "$deb" Version); " ;;
    esac
    row "delta.file.$i" "$(stat -c %s "$new$path")" "$(stat -c %s "$rootfs_dir/src$path")"
    info "delta.file.$i" "$path"
  done
  info delta.versions "${versions%; }"
  local validator sqlite
  validator=$(armhf_treemend)
  sqlite=$(cd "$new/usr/lib/arm-linux-gnueabihf" && readlink -f libsqlite3.so.0)
  "$fwpack" build --rootfs "$new" --validator "$validator" --sqlite "$sqlite" -o "$work/rootfs-full.pkg" \
    --quiet > /dev/null || die "fwpack build of the updated tree failed"
  "$fwpack" build --rootfs "$new" --validator "$validator" --sqlite "$sqlite" -o "$work/rootfs-delta.pkg" \
    --base "$rootfs_dir/base.db" --quiet > /dev/null || die "fwpack build --base of the updated tree failed"
  local full delta
  full=$(stat -c %s "$work/rootfs-full.pkg")
  delta=$(stat -c %s "$work/rootfs-delta.pkg")
  goal_row delta.size "$delta" "$full" "$(ratio "$delta" "$full")" "<=" 0.05 \
    "delta package size / full package size, update of 3 files"
  row delta.inner "$(($(stat -c %s "$validator") + $(stat -c %s "$sqlite")))"
  "$fwpack" diff "$rootfs_dir/base.db" "$work/rootfs-delta.pkg" > "$work/delta.diff" ||
    die "fwpack diff of the delta failed"
  info delta.summary "$(tail -n1 "$work/delta.diff")"
  "$fwpack" extract "$work/rootfs-delta.pkg" 4 "$work/rootfs-delta.db" > /dev/null ||
    die "fwpack extract of the delta's database failed"
  bench_peers "$new" "$work/rootfs-delta.db"
  rm -rf "$new" "$work/rootfs-full.pkg" "$work/rootfs-delta.pkg" "$work/rootfs-delta.db"
  echo "delta: $delta bytes against $full in full (ratio $(ratio "$delta" "$full")); ${versions%; }"
}
