#!/usr/bin/env bash
# Cross-builds kavrin-backup.exe, agent-sim.exe and the Windows unit tests
# with mingw-w64 into build-windows/ (or $1).
#
# The libraries the Windows build needs are built once from Debian's source
# packages into KB_WINDEPS_DIR (default ~/.cache/kavrin-backup/windeps, kept
# between runs and work trees on one machine); a change to the recipe below
# (KB_WINDEPS_RECIPE) rebuilds them. ccache speeds up rebuilds of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${1:-build-windows}
jobs=${KB_JOBS:-2}

KB_WINDEPS_RECIPE=1
deps_dir=${KB_WINDEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrin-backup/windeps}
prefix=$deps_dir/prefix
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake

say() { echo "build-windows: $*" >&2; }

install_packages() {
  local packages=(
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev ccache
    cmake ninja-build make googletest libcli11-dev nlohmann-json3-dev
  )
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  local SUDO="" update=0
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # apt-get source needs source entries matching the binary ones.
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    say "adding deb-src entries"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        $SUDO tee /etc/apt/sources.list.d/kavrin-deb-src.sources >/dev/null
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        $SUDO tee /etc/apt/sources.list.d/kavrin-deb-src.list >/dev/null
    fi
    update=1
  fi
  if ((${#missing[@]})) || ((update)); then
    $SUDO apt-get update -qq
  fi
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Unpacks a Debian source package (with Debian's patches applied) into src/<name>.
fetch_source() {
  local name=$1
  local dest=$deps_dir/src/$name
  if [ ! -d "$dest" ]; then
    mkdir -p "$deps_dir/src/.get-$name"
    (cd "$deps_dir/src/.get-$name" && apt-get source -qq "$name" >/dev/null 2>&1 ||
      { echo "apt-get source $name failed" >&2; exit 1; })
    local unpacked
    unpacked=$(find "$deps_dir/src/.get-$name" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    mv "$unpacked" "$dest"
    rm -rf "$deps_dir/src/.get-$name"
  fi
  echo "$dest"
}

cmake_dep() {
  local name=$1 src=$2
  shift 2
  local b=$deps_dir/build/$name
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKB_WINDEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >"$b.log" 2>&1 ||
    { tail -n 30 "$b.log" >&2; return 1; }
  ninja -C "$b" -j "$jobs" install >>"$b.log" 2>&1 || { tail -n 30 "$b.log" >&2; return 1; }
}

build_deps_unlocked() {
  local stamp=$prefix/.recipe
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$KB_WINDEPS_RECIPE" ]; then
    return
  fi
  say "building the Windows libraries into $deps_dir"
  rm -rf "$prefix" "$deps_dir/build"
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share/cmake" "$deps_dir/build"

  # Header-only libraries: the same headers as the Linux build.
  cp -r /usr/include/CLI "$prefix/include/"
  cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

  say "googletest"
  cmake_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

  say "yaml-cpp"
  cmake_dep yaml-cpp "$(fetch_source yaml-cpp)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF

  say "libdeflate"
  local deflate
  deflate=$(fetch_source libdeflate)
  if [ -f "$deflate/CMakeLists.txt" ]; then
    cmake_dep libdeflate "$deflate" -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_GZIP=OFF
  else
    make -C "$deflate" -j "$jobs" CC="ccache $triple-gcc-posix" AR="$triple-ar" libdeflatestatic.lib \
      >"$deps_dir/build/libdeflate.log" 2>&1 || { tail -n 30 "$deps_dir/build/libdeflate.log" >&2; exit 1; }
    cp "$deflate/libdeflate.h" "$prefix/include/"
    cp "$deflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  fi

  say "curl (Schannel)"
  cmake_dep curl "$(fetch_source curl)" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

  echo "$KB_WINDEPS_RECIPE" >"$stamp"
}

build_project() {
  say "configuring $build_dir"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKB_WINDEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >"$build_dir.configure.log" 2>&1 ||
    { cat "$build_dir.configure.log" >&2; exit 1; }
  rm -f "$build_dir.configure.log"
  say "building $build_dir"
  ninja -C "$build_dir" -j "$jobs"
}

# Header-only libraries the Debian packages ship split for a shared library:
# the single header from the source package. Added beside the built ones
# without a rebuild of those.
install_headers_unlocked() {
  if [ ! -f "$prefix/include/httplib.h" ]; then
    say "cpp-httplib (the test servers)"
    cp "$(fetch_source cpp-httplib)/httplib.h" "$prefix/include/"
  fi
}

# One dependency build at a time: parallel builds in several work trees share
# the folder, and each would wipe what another is building.
build_deps() {
  mkdir -p "$deps_dir"
  (
    flock 9
    build_deps_unlocked
    install_headers_unlocked
  ) 9>"$deps_dir/.lock"
}

install_packages
build_deps
if [ "${KB_WINDEPS_ONLY:-0}" = 1 ]; then  # scripts/package.sh builds the project itself
  say "libraries ready in $prefix"
  exit 0
fi
build_project
say "done: $build_dir/src/app/kavrin-backup.exe $build_dir/tools/agent-sim/agent-sim.exe"
