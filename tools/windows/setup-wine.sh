#!/usr/bin/env bash
# Sets up wine for the Windows build's tests: installs Debian's wine64 (as root), generates the
# locales behind the code pages tools/windows/wine-run offers (en_US.UTF-8 for 1252,
# zh_CN.UTF-8 for 936), and makes a wine prefix of the build's own, quietly.
#   tools/windows/setup-wine.sh [PREFIX]        (build-win/wine by default; never ~/.wine)
# A prefix made by the same wine version is left as it is.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/packages.sh"
prefix=${1:-${PYRAVERT_WINEPREFIX:-$here/../../build-win/wine}}

windows_install_missing "${windows_wine_packages[@]}"

# locale -a spells them en_US.utf8 and zh_CN.utf8.
missing_locales=()
for l in en_US.UTF-8 zh_CN.UTF-8; do
  locale -a | grep -qix "${l%.UTF-8}.utf8" || missing_locales+=("$l")
done
if [ ${#missing_locales[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These locales are missing: ${missing_locales[*]}" >&2
    echo "Generate them as root (add them to /etc/locale.gen, run locale-gen) and run again." >&2
    exit 1
  fi
  for l in "${missing_locales[@]}"; do
    # Uncomment the line when the file has it, add it otherwise.
    if grep -q "^# *$l UTF-8" /etc/locale.gen; then
      sed -i "s/^# *$l UTF-8/$l UTF-8/" /etc/locale.gen
    elif ! grep -q "^$l UTF-8" /etc/locale.gen; then
      echo "$l UTF-8" >>/etc/locale.gen
    fi
  done
  echo "Generating locales: ${missing_locales[*]}" >&2
  locale-gen >/dev/null
fi

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
version=$("$windows_wine" --version)
stamp="$prefix/.pyravert-wine"
# One setup at a time per prefix: two wineboots in one prefix corrupt its registry.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
  echo "wine prefix $prefix: up to date ($version)"
  exit 0
fi
rm -f "$stamp"

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8
unset DISPLAY WAYLAND_DISPLAY
log="$prefix.setup.log"
echo "Making the wine prefix $prefix ($version)"
{
  "$windows_wine" wineboot --init
  # A crashing program ends with its exception code instead of starting winedbg, which would
  # otherwise wait on the console.
  "$windows_wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /f || true # absent already: nothing to remove
  "$windows_wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Auto /t REG_SZ /d 0 /f
  # The registry reaches the prefix's files when the server ends.
  "$windows_wineserver" -w
} </dev/null >"$log" 2>&1 || {
  echo "setup-wine: making the prefix failed; its log, $log:" >&2
  cat "$log" >&2
  exit 1
}
if [ ! -f "$prefix/system.reg" ]; then
  echo "setup-wine: wineboot made no registry in $prefix" >&2
  exit 1
fi
echo "$version" >"$stamp"
echo "wine prefix $prefix: made"
