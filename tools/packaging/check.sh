#!/usr/bin/env bash
# The packages' check for CI: builds them (build.sh), judges them with lintian and
# hardening-check (lint.sh, failing on any finding), then installs them into a clean Debian 12
# root and converts a slide with the installed tools (clean_root_test.sh, as root).
# usage: check.sh [OUT [JOBS]]     (OUT: build/packages of the source tree by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/packages}
jobs=${2:-$(nproc)}
started=$(date +%s)
"$here/build.sh" "$out" "$jobs"
"$here/lint.sh" "$out"
"$here/clean_root_test.sh" "$out"
echo "packages: built, lintian and hardening-check clean, installed and used in a clean root" \
  "in $(($(date +%s) - started)) s"
