#!/usr/bin/env bash
# Cross-builds the Windows build's dependencies from Debian 12's own source packages, with
# mingw-w64 and cmake/mingw-w64-x86_64.cmake, into one prefix:
#   tools/windows/build-deps.sh [PREFIX]          (build-win/deps by default)
# zlib, libjpeg-turbo (TurboJPEG and libjpeg APIs), DCMTK (ofstd, oflog, dcmdata with libi2d),
# GoogleTest (gtest, gmock), nlohmann-json, xxHash and libtiff (for the tests), all static libraries (or
# headers): nothing of theirs has to be shipped beside our DLLs. Only the libraries are built:
# no programs, tests or documents of theirs, but for libtiff's tiffdump and tiffinfo, which the
# tests read with.
#
# Each dependency is built once: PREFIX/stamps/NAME.stamp records what it was built from (its
# Debian source version, the compilers' and mingw-w64's package versions, the toolchain file,
# its recipe below, and the stamps of what it links), and a run whose record matches builds
# nothing and downloads nothing. PREFIX/stamps/NAME.files lists what it installed, which a
# rebuild removes first. Sources and build folders are kept in PREFIX.work/.
# As root it installs the toolchain's packages and adds the deb-src entries `apt-get source`
# needs; otherwise it names what is missing and stops. JOBS=N bounds the parallelism.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/packages.sh"

prefix=${1:-$root/build-win/deps}
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "JOBS must be a whole number above 0, not \"$jobs\"" >&2; exit 2 ;;
esac
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
# DCMTK's configure runs its checks' programs under wine, in this prefix.
export PYRAVERT_WINEPREFIX=${PYRAVERT_WINEPREFIX:-$root/build-win/wine}

windows_install_missing "${windows_toolchain_packages[@]}"

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work="$prefix.work"
stamps="$prefix/stamps"
mkdir -p "$work/src" "$work/build" "$work/logs" "$stamps"
# One run at a time per prefix.
exec 9>"$prefix.lock"
flock 9

# `apt-get source` needs a deb-src entry for each suite the system takes packages from: one
# is added beside debian.sources for each of its stanzas that has none.
have_source_lists() { apt-get source --print-uris -qq zlib >/dev/null 2>&1; }
source_lists_checked=""
ensure_source_lists() {
  [ -n "$source_lists_checked" ] && return 0
  source_lists_checked=1
  have_source_lists && return 0
  local sources=/etc/apt/sources.list.d/debian.sources
  local added=/etc/apt/sources.list.d/debian-src.sources
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt-get source finds no Debian sources: as root, add deb-src to the Types of" >&2
    echo "$sources (or run this as root, which adds them) and run apt-get update." >&2
    exit 1
  fi
  if [ ! -f "$added" ] && ! grep -qs '^Types:.*deb-src' "$sources"; then
    echo "Adding deb-src entries: $added" >&2
    awk 'BEGIN { RS = ""; FS = "\n" }
      { types = ""; text = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) { types = $i; $i = "Types: deb-src" }
          text = text $i "\n"
        }
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && types !~ /deb-src/) printf "%s\n", text }' \
      "$sources" >"$added.tmp"
    mv "$added.tmp" "$added"
  fi
  apt-get update -qq
  have_source_lists || { echo "build-deps: apt-get source still finds no sources" >&2; exit 1; }
}

# What every dependency's record names of the compilers: their packages' versions and the
# toolchain file (its flags reach every object).
toolchain_key() {
  local p
  for p in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    binutils-mingw-w64-x86-64 nasm; do
    dpkg-query -W -f='${Package}=${Version} ' "$p"
  done
  sha256sum <"$toolchain" | cut -c1-16
}

# source_versions PACKAGE: its source versions the lists offer, newest first.
source_versions() {
  local v sorted=() i j
  while read -r v; do
    sorted+=("$v")
    for ((i = ${#sorted[@]} - 1; i > 0; i--)); do
      j=$((i - 1))
      dpkg --compare-versions "${sorted[i]}" gt "${sorted[j]}" || break
      v=${sorted[i]}; sorted[i]=${sorted[j]}; sorted[j]=$v
    done
  done < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  [ ${#sorted[@]} -gt 0 ] && printf '%s\n' "${sorted[@]}"
}

# fetch PACKAGE VERSION: unpacks it (Debian's patches applied) once; prints its folder.
fetch() {
  local dir="$work/src/${1}_${2//:/_}"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root "$1=$2") \
      >"$work/logs/fetch-$1.log" 2>&1 || { rm -rf "$dir"; return 1; }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# elapsed START: seconds since START (date +%s%N), to a tenth.
elapsed() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

# The recipes: build_NAME SOURCE BUILD installs into the prefix and lists what it installed in
# BUILD/manifest (one path a line). Their text is part of each record, so a change to one
# rebuilds that dependency.
cmake_configure() {  # cmake_configure SOURCE BUILD [ARGS...]
  local src=$1 bld=$2 started
  shift 2
  started=$(date +%s%N)
  cmake -S "$src" -B "$bld" -G Ninja --toolchain "$toolchain" -DPYRAVERT_WIN_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  echo "configured in $(elapsed "$started") s"
}
install_file() {  # install_file FILE PATH-IN-PREFIX MANIFEST
  install -D -m 644 "$1" "$prefix/$2"
  echo "$prefix/$2" >>"$3"
}
cmake_install() {  # cmake_install BUILD [COMPONENT...]: CMake's own install, its manifest kept
  local bld=$1 c
  shift
  if [ $# -eq 0 ]; then
    cmake --install "$bld"
    cat "$bld/install_manifest.txt" >>"$bld/manifest"
  else
    for c in "$@"; do
      cmake --install "$bld" --component "$c"
      cat "$bld/install_manifest_$c.txt" >>"$bld/manifest"
    done
  fi
}

# zlib: the static library alone (its CMake project also makes a DLL, whose resource file the
# Debian source leaves out, and example programs).
build_zlib() {
  local src=$1 bld=$2
  cmake_configure "$src" "$bld"
  cmake --build "$bld" -j "$jobs" --target zlibstatic
  install_file "$bld/libzlibstatic.a" lib/libz.a "$bld/manifest"
  install_file "$src/zlib.h" include/zlib.h "$bld/manifest"
  install_file "$bld/zconf.h" include/zconf.h "$bld/manifest"
  install_file "$bld/zlib.pc" lib/pkgconfig/zlib.pc "$bld/manifest"
}

# libjpeg-turbo: static libjpeg (the 6.2 API, as Debian's libjpeg62-turbo) and TurboJPEG, with
# the SIMD code (nasm; a build without it is refused). Its install step would also install
# the programs, so the libraries' files are installed here, with its pkg-config files, its
# CMake package files and the imported targets its package names (libjpeg-turbo::jpeg-static,
# libjpeg-turbo::turbojpeg-static).
build_libjpeg_turbo() {
  local src=$1 bld=$2 f
  cmake_configure "$src" "$bld" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON
  cmake --build "$bld" -j "$jobs" --target jpeg-static turbojpeg-static
  install_file "$bld/libjpeg.a" lib/libjpeg.a "$bld/manifest"
  install_file "$bld/libturbojpeg.a" lib/libturbojpeg.a "$bld/manifest"
  install_file "$bld/jconfig.h" include/jconfig.h "$bld/manifest"
  for f in jerror.h jmorecfg.h jpeglib.h turbojpeg.h; do
    install_file "$src/$f" "include/$f" "$bld/manifest"
  done
  for f in libjpeg.pc libturbojpeg.pc; do
    install_file "$bld/pkgscripts/$f" "lib/pkgconfig/$f" "$bld/manifest"
  done
  for f in libjpeg-turboConfig.cmake libjpeg-turboConfigVersion.cmake; do
    install_file "$bld/pkgscripts/$f" "lib/cmake/libjpeg-turbo/$f" "$bld/manifest"
  done
  cat >"$bld/libjpeg-turboTargets.cmake" <<'EOF'
# The static libraries of libjpeg-turbo, as its own export names them.
get_filename_component(_jpeg_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_jpeg_target IN ITEMS jpeg turbojpeg)
  if(NOT TARGET libjpeg-turbo::${_jpeg_target}-static)
    add_library(libjpeg-turbo::${_jpeg_target}-static STATIC IMPORTED)
    set_target_properties(libjpeg-turbo::${_jpeg_target}-static PROPERTIES
      IMPORTED_LOCATION "${_jpeg_prefix}/lib/lib${_jpeg_target}.a"
      IMPORTED_LINK_INTERFACE_LANGUAGES C
      INTERFACE_INCLUDE_DIRECTORIES "${_jpeg_prefix}/include")
  endif()
endforeach()
unset(_jpeg_target)
unset(_jpeg_prefix)
EOF
  install_file "$bld/libjpeg-turboTargets.cmake" \
    lib/cmake/libjpeg-turbo/libjpeg-turboTargets.cmake "$bld/manifest"
}

# DCMTK: ofstd, oflog and dcmdata (with libi2d, which needs dcmdata only), static, zlib its
# only other library. As in Debian's build: the STL in place of DCMTK's own classes, C++17,
# DCMTK's private tags, no iconv or ICU (with neither, mingw has no character set conversion);
# Debian's patch for the dictionary's folder needs CMAKE_INSTALL_DATADIC (the file itself is not
# installed). For Windows: the dictionary is compiled in (there is no dicom.dic to read, and
# the compiled-in one is what the code loads), and OFFilename takes wide-character paths
# (_wfopen), the only way to name a file outside the host's code page. 64-bit offsets need no
# option: configure finds LFS64 (fopen64), and on _WIN32 OFFile seeks with fsetpos on a 64-bit
# fpos_t and finds sizes with _fstati64.
# Its configure runs programs (the arithmetic limits of arith.h, a few checks) under wine:
# through wine-run in our prefix rather than a prefix of its own. Its search for the C++
# runtime DLL, which it would put on that prefix's PATH, is not needed: everything links the
# runtime statically.
build_dcmtk() {
  local src=$1 bld=$2 runtime
  "$here/setup-wine.sh" "$PYRAVERT_WINEPREFIX"
  runtime=$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)
  runtime=$("$here/winepath" -w "$(dirname "$runtime")")
  cmake_configure "$src" "$bld" -DWINE_WINE_PROGRAM="$here/wine-run" \
    -DWINE_WINEPATH_PROGRAM="$here/winepath" -DDCMTK_WINEPREFIX="$PYRAVERT_WINEPREFIX" \
    -DWINE_CPP_RUNTIME="$runtime" \
    -DDCMTK_MODULES="ofstd;oflog;dcmdata" -DBUILD_APPS=OFF -DCMAKE_INSTALL_DATADIC=share/dcmtk \
    -DDCMTK_WITH_ZLIB=ON -DDCMTK_WITH_TIFF=OFF -DDCMTK_WITH_PNG=OFF -DDCMTK_WITH_XML=OFF \
    -DDCMTK_WITH_OPENSSL=OFF -DDCMTK_WITH_SNDFILE=OFF -DDCMTK_WITH_ICONV=OFF -DDCMTK_WITH_ICU=OFF \
    -DDCMTK_WITH_OPENJPEG=OFF -DDCMTK_WITH_DOXYGEN=OFF -DDCMTK_ENABLE_MANPAGES=OFF \
    -DDCMTK_WITH_THREADS=ON -DDCMTK_ENABLE_STL=ON -DCMAKE_CXX_STANDARD=17 \
    -DDCMTK_ENABLE_PRIVATE_TAGS=ON -DDCMTK_DEFAULT_DICT=builtin \
    -DDCMTK_WIDE_CHAR_FILE_IO_FUNCTIONS=ON
  cmake --build "$bld" -j "$jobs"
  cmake_install "$bld" lib include cmake
}

# GoogleTest: gtest and gmock (with their main libraries). On MinGW it uses Windows' own
# threading, never pthreads, so the library and its users agree.
build_googletest() {
  local src=$1 bld=$2
  cmake_configure "$src" "$bld" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF
  cmake --build "$bld" -j "$jobs"
  cmake_install "$bld"
}

# nlohmann-json: headers, its CMake package and pkg-config file; as Debian installs it (one
# header a file).
build_nlohmann_json() {
  local src=$1 bld=$2
  cmake_configure "$src" "$bld" -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON
  cmake_install "$bld"
}

# xxHash: its one header, used inline (XXH_INLINE_ALL), so there is no library to build.
build_xxhash() {
  local src=$1 bld=$2
  install_file "$src/xxhash.h" include/xxhash.h "$bld/manifest"
}

# libtiff: the static library, with zlib (Deflate, PixarLog) and libjpeg-turbo (JPEG, old JPEG)
# from the prefix and no other codec library, and its tiffdump and tiffinfo programs, which the
# unit tests read outputs with. Test-only: nothing of ours links it. Its install step would also
# install every tool and its documents, so the files are installed here. The prefix holds only
# static libraries, so the pkg-config file names zlib and libjpeg as requirements of its own
# (not Requires.private), and a plain pkg_check_modules links them too.
build_tiff() {
  local src=$1 bld=$2 f
  cmake_configure "$src" "$bld" -Dtiff-tools=ON -Dtiff-tests=OFF -Dtiff-contrib=OFF \
    -Dtiff-docs=OFF -Dtiff-deprecated=OFF -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dold-jpeg=ON \
    -Dpixarlog=ON -Djpeg12=OFF -Dlibdeflate=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Deflate=ON -DCMAKE_DISABLE_FIND_PACKAGE_JBIG=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_LERC=ON -DCMAKE_DISABLE_FIND_PACKAGE_LibLZMA=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZSTD=ON -DCMAKE_DISABLE_FIND_PACKAGE_WebP=ON
  cmake --build "$bld" -j "$jobs" --target tiff tiffdump tiffinfo
  install_file "$bld/libtiff/libtiff.a" lib/libtiff.a "$bld/manifest"
  for f in tiff.h tiffio.h; do
    install_file "$src/libtiff/$f" "include/$f" "$bld/manifest"
  done
  for f in tiffconf.h tiffvers.h; do
    if [ -f "$bld/libtiff/$f" ]; then
      install_file "$bld/libtiff/$f" "include/$f" "$bld/manifest"
    else
      install_file "$src/libtiff/$f" "include/$f" "$bld/manifest"
    fi
  done
  sed -e 's/^Requires\.private:/Requires:/' "$bld/libtiff-4.pc" >"$bld/libtiff-4.static.pc"
  grep -q '^Requires:.*zlib' "$bld/libtiff-4.static.pc" &&
    grep -q '^Requires:.*libjpeg' "$bld/libtiff-4.static.pc" || {
    echo "libtiff-4.pc does not require zlib and libjpeg:" >&2
    cat "$bld/libtiff-4.pc" >&2
    return 1
  }
  install_file "$bld/libtiff-4.static.pc" lib/pkgconfig/libtiff-4.pc "$bld/manifest"
  for f in tiffdump tiffinfo; do
    install -D -m 755 "$bld/tools/$f.exe" "$prefix/bin/$f.exe"
    echo "$prefix/bin/$f.exe" >>"$bld/manifest"
  done
}

# dependency NAME SOURCE-PACKAGE [NAME it links...]
dependency() {
  local name=$1 package=$2
  shift 2
  local recipe="build_$name" stamp="$stamps/$name.stamp"
  local unavailable="$work/src/$package.unavailable"
  local tool recipe_key dep_keys="" d version versions key src bld log started status
  tool=$(toolchain_key)
  recipe_key=$(declare -f cmake_configure install_file cmake_install "$recipe" | sha256sum)
  recipe_key=${recipe_key:0:16}
  for d in "$@"; do dep_keys+="$d: $(cat "$stamps/$d.stamp") "; done
  ensure_source_lists
  mapfile -t versions < <(source_versions "$package")
  for version in "${versions[@]}"; do
    grep -qxsF "$version" "$unavailable" && continue
    key="$package $version | $tool | $recipe_key | $dep_keys"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
      echo "$name $version: built already"
      return 0
    fi
    if ! src=$(fetch "$package" "$version"); then
      # A version the lists name may not be on the mirror: the next older one is taken, and
      # this one is not asked for again while PREFIX.work is kept.
      echo "$name $version: cannot be downloaded ($work/logs/fetch-$package.log); trying older" >&2
      echo "$version" >>"$unavailable"
      continue
    fi
    echo "$name $version: building"
    started=$(date +%s%N)
    rm -f "$stamp"
    if [ -f "$stamps/$name.files" ]; then
      xargs -r -d '\n' rm -f <"$stamps/$name.files"
      rm -f "$stamps/$name.files"
    fi
    bld="$work/build/$name"
    log="$work/logs/$name.log"
    rm -rf "$bld"
    mkdir -p "$bld"
    # Run apart (not as a tested command, where bash would ignore set -e inside it).
    ("$recipe" "$src" "$bld") </dev/null >"$log" 2>&1 &
    status=0
    wait $! || status=$?
    if [ "$status" -ne 0 ]; then
      echo "build-deps: building $name failed; the end of its log, $log:" >&2
      tail -n 40 "$log" >&2
      exit 1
    fi
    sort -u "$bld/manifest" >"$stamps/$name.files"
    echo "$key" >"$stamp.tmp"
    mv "$stamp.tmp" "$stamp"
    rm -rf "$bld"
    echo "$name $version: built in $(elapsed "$started") s ($(grep -m 1 '^configured in' "$log"))"
    return 0
  done
  echo "build-deps: no source version of $package can be had" >&2
  exit 1
}

started=$(date +%s%N)
dependency zlib zlib
dependency libjpeg_turbo libjpeg-turbo
dependency dcmtk dcmtk zlib
dependency googletest googletest
dependency nlohmann_json nlohmann-json3
dependency xxhash xxhash
dependency tiff tiff zlib libjpeg_turbo
echo "Windows dependencies in $prefix: $(elapsed "$started") s"
