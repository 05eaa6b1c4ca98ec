#!/usr/bin/env bash
# Judges the packages build.sh made in OUT as Debian would: lintian on the .changes (every .deb
# and the .buildinfo), failing on any error or warning, and hardening-check on every ELF file of
# every package, failing on any check it does not pass. Both outputs are kept in OUT
# (lintian.txt, hardening-check.txt).
# usage: lint.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: lint.sh OUT" >&2; exit 2; }
out=$(cd "$1" && pwd)
fail() { echo "lint.sh: $*" >&2; exit 1; }
changes=$(ls "$out"/*.changes 2>/dev/null) || fail "no .changes in $out (run build.sh first)"
[ "$(wc -l <<<"$changes")" -eq 1 ] || fail "more than one .changes in $out"

status=0
# Info tags are shown too (-I) but do not fail. (--show-overrides would make overridden tags
# fail as well.)
lintian --fail-on error,warning -I "$changes" >"$out/lintian.txt" 2>&1 || status=1
grep -v '^running with root privileges is not recommended!$' "$out/lintian.txt" || true
[ $status -eq 0 ] && echo "lintian: no error, no warning ($(basename "$changes"))" ||
  echo "lintian: FAILED (above)"

# Two of hardening-check's checks cannot pass on Debian 12 for reasons that lie outside the
# packages, so each is relaxed only where that reason is shown to hold:
# - control flow protection: the linker marks a binary (IBT, SHSTK) only when every object in it
#   is marked, and this system's C start files are not; checked on the toolchain itself.
# - fortified functions: hardening-check knows only some of glibc's fortified entries (not
#   __open_2, for one); a library whose unprotected calls all have sizes the compiler cannot
#   know passes when it imports another fortified entry (__*_chk, __*_2), which only a
#   _FORTIFY_SOURCE build makes.
cet_start_file=$(gcc -print-file-name=Scrt1.o)
cet_args=()
if ! readelf -n "$cet_start_file" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  cet_args=(--nocfprotection)
  echo "hardening-check: control flow protection not required ($cet_start_file carries no" \
       "IBT/SHSTK property, so no binary linked here can)" >"$out/hardening-check.txt"
else
  : >"$out/hardening-check.txt"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
elves=0
for deb in "$out"/*.deb; do
  case "$deb" in *-dbgsym_*) continue ;; esac  # detached debug information, no code
  root=$work/$(basename "$deb" .deb)
  dpkg-deb -x "$deb" "$root"
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    args=("${cet_args[@]}")
    first=$(hardening-check "${args[@]}" "$f" 2>&1) || true
    if grep -q 'Fortify Source functions: no' <<<"$first"; then
      fortified=$(objdump -T "$f" | awk '/\*UND\*/ && $NF ~ /^__[a-z0-9_]+_(chk|2)$/ {print $NF}' |
        sort -u | tr '\n' ' ')
      if [ -n "$fortified" ]; then
        args+=(--nofortify)
        echo "${f#"$work"/}: fortified entries hardening-check does not list: $fortified" \
          >>"$out/hardening-check.txt"
      fi
    fi
    hardening-check "${args[@]}" "$f" >>"$out/hardening-check.txt" 2>&1 || status=1
  done < <(find "$root" -type f -print0)
done
sed "s|$work/||" -i "$out/hardening-check.txt"
cat "$out/hardening-check.txt"
[ $elves -gt 0 ] || fail "no ELF file in the packages"
[ $status -eq 0 ] || fail "lintian or hardening-check found something (see above)"
echo "hardening-check: $elves ELF files, every check passed"
