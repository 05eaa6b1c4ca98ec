#!/bin/sh
# Runs a test binary as "nobody" when we are root and may switch users, so that folder
# permissions bind; otherwise runs it as the current user (the test skips itself as root).
test_binary=$1
shift
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null 2>&1 &&
   runuser -u nobody -- test -x "$test_binary" 2>/dev/null; then
  exec runuser -u nobody -- env TMPDIR=/tmp "$test_binary" "$@"
fi
exec "$test_binary" "$@"
