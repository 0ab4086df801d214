#!/usr/bin/env bash
# Builds the release archives from the committed tree into dist/ (or $1):
#
#   kavrin-backup-<version>-linux-x86_64.tar.gz    kavrin-backup and agent-sim, stripped, README.md, LICENSE
#   kavrin-backup-<version>-windows-x86_64.zip     kavrin-backup.exe and agent-sim.exe, the same
#   kavrin-backup-<version>-<platform>-debug.*     the debug information, one file per executable
#   SHA256SUMS                                     of every file above
#
# Reproducible: the sources come from `git archive` of HEAD into a fresh folder,
# every build path is mapped to /build, the PE time stamp is the commit's time
# (the link writes none; objcopy takes SOURCE_DATE_EPOCH), and
# archive members are sorted, owned by 0:0 and dated SOURCE_DATE_EPOCH (the
# commit's time). Two runs on one commit give the same bytes; `--check` builds
# twice into two folders and compares them.
#
# The version is the project's (CMakeLists.txt, `project(... VERSION ...)`);
# KB_VERSION is not overridden, so the executables print and log that version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = "--check" ]; then
  a=$(mktemp -d /tmp/kavrin-dist-a-XXXXXX) b=$(mktemp -d /tmp/kavrin-dist-b-XXXXXX)
  "$0" "$a"
  "$0" "$b"
  if diff <(cd "$a" && sha256sum -- *) <(cd "$b" && sha256sum -- *); then
    echo "package: reproducible: two builds in $a and $b are byte-identical"
    cat "$a/SHA256SUMS"
    rm -rf "$a" "$b"
    exit 0
  fi
  echo "package: the two builds differ (kept: $a $b)" >&2
  exit 1
fi

out=$(realpath -m "${1:-dist}")
version=$(sed -n 's/^project(kavrin-backup VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "package: uncommitted changes are not packaged; building $commit" >&2
fi
jobs=${KB_JOBS:-2}
say() { echo "package: $*" >&2; }

work=$(mktemp -d /tmp/kavrin-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$out"
git archive --format=tar HEAD | tar -x -C "$work/src"
# No compiler cache: every object is compiled here, from these sources.
export CCACHE_DISABLE=1
map="-ffile-prefix-map=$work=/build"

# The Windows libraries (built once, cached) and the cross toolchain.
KB_WINDEPS_ONLY=1 scripts/build-windows.sh >&2
windeps=${KB_WINDEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrin-backup/windeps}/prefix

# build <dir> <linker flags> <cmake args...>. The flags go in through the
# environment, so that they add to the toolchain's own instead of replacing them.
build() {
  local dir=$1 ldflags=$2
  shift 2
  CXXFLAGS="$map" LDFLAGS="$ldflags" cmake -S "$work/src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKB_TESTS=OFF "$@" >"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; exit 1; }
  nice ninja -C "$dir" -j "$jobs" kavrin-backup agent-sim >>"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; exit 1; }
}

say "building for Linux ($version, $commit)"
build "$work/linux" "-Wl,--build-id=sha1"
say "building for Windows"
build "$work/windows" "-Wl,--no-insert-timestamp" -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/mingw-w64-x86_64.cmake" \
  -DKB_WINDEPS_PREFIX="$windeps"

# split <objcopy prefix> <exe> <debug dir>: debug information out, a link to it kept.
split() {
  local tool=$1 exe=$2 dbg=$3/$(basename "$2").debug
  "${tool}objcopy" --only-keep-debug "$exe" "$dbg"
  "${tool}objcopy" --strip-all --add-gnu-debuglink="$dbg" "$exe"
}

# stage <platform> <exe suffix> <objcopy prefix> <build dir>
stage() {
  local platform=$1 ext=$2 tool=$3 dir=$4
  local name=kavrin-backup-$version-$platform
  local s=$work/stage/$name d=$work/stage/$name-debug
  mkdir -p "$s" "$d"
  cp "$dir/src/app/kavrin-backup$ext" "$dir/tools/agent-sim/agent-sim$ext" "$s/"
  for exe in "$s/kavrin-backup$ext" "$s/agent-sim$ext"; do split "$tool" "$exe" "$d"; done
  cp "$work/src/README.md" "$work/src/LICENSE" "$s/"
  find "$s" "$d" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  chmod 0755 "$s" "$d" "$s/kavrin-backup$ext" "$s/agent-sim$ext"
  chmod 0644 "$s/README.md" "$s/LICENSE" "$d"/*
}

# Sorted members, fixed owner and times, no gzip name or time stamp.
tgz() {  # tgz <archive> <folder under stage>
  tar -C "$work/stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$2" | gzip -9 -n >"$1"
}
zipdir() {  # zipdir <archive> <folder under stage>
  python3 - "$1" "$work/stage" "$2" <<'PY'
import os, sys, time, zipfile
archive, base, top = sys.argv[1:]
stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for d, dirs, files in os.walk(os.path.join(base, top)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(d, f)
            info = zipfile.ZipInfo(os.path.relpath(path, base).replace(os.sep, "/"), date_time=stamp)
            info.external_attr = (0o100755 if os.access(path, os.X_OK) else 0o100644) << 16
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as fh:
                z.writestr(info, fh.read(), compresslevel=9)
PY
}

stage linux-x86_64 "" "" "$work/linux"
stage windows-x86_64 .exe x86_64-w64-mingw32- "$work/windows"
rm -f "$out"/kavrin-backup-*-linux-x86_64*.tar.gz "$out"/kavrin-backup-*-windows-x86_64*.zip "$out/SHA256SUMS"
tgz "$out/kavrin-backup-$version-linux-x86_64.tar.gz" "kavrin-backup-$version-linux-x86_64"
tgz "$out/kavrin-backup-$version-linux-x86_64-debug.tar.gz" "kavrin-backup-$version-linux-x86_64-debug"
zipdir "$out/kavrin-backup-$version-windows-x86_64.zip" "kavrin-backup-$version-windows-x86_64"
zipdir "$out/kavrin-backup-$version-windows-x86_64-debug.zip" "kavrin-backup-$version-windows-x86_64-debug"
(cd "$out" && sha256sum -- kavrin-backup-"$version"-* >SHA256SUMS)
# The executables' own hashes: what the agent sees in the handshake.
(cd "$work/stage" && sha256sum -- */kavrin-backup */kavrin-backup.exe */agent-sim */agent-sim.exe) >"$out/SHA256SUMS.executables"
say "done: $out"
cat "$out/SHA256SUMS" >&2
