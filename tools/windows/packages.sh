# Sourced by the Windows build's scripts: the Debian 12 packages each part needs, and their
# install, which works like ./run's (as root it installs what is missing; otherwise it names
# the missing packages and stops).

# The cross compilers (POSIX thread model: std::thread and OpenMP need it), nasm for
# libjpeg-turbo's SIMD code, dpkg-dev for `apt-get source`, llvm's dlltool for MSVC import
# libraries, mingw-w64-tools for gendef, zip and unzip for the package.
windows_toolchain_packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 mingw-w64-tools nasm cmake ninja-build pkg-config dpkg-dev llvm-14
  zip unzip
)
# wine64 alone: no 32-bit wine, no mono or gecko; locales for the code pages' locales.
windows_wine_packages=(wine64 locales)
# The readers the Windows tests check outputs with on the Linux side.
windows_reader_packages=(python3 python3-pydicom python3-pil python3-numpy dcmtk)

# windows_install_missing PACKAGE...
windows_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) and run again." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The wine loader and server of Debian's wine64 (it installs no command on PATH without the
# 32-bit wine).
windows_wine=/usr/lib/wine/wine64
windows_wineserver=/usr/lib/wine/wineserver64
