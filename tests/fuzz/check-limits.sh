#!/usr/bin/env bash
# Checks that a fuzz target's time and memory limits end an input that breaks them with
# libFuzzer's report: a valid PNG of 12000 x 12000 white pixels (about 500 KB) takes
# seconds and 550 MB to load.
#   check-limits.sh FUZZ_TARGET
set -euo pipefail
target=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/big.png" <<'PY'
import struct, sys, zlib
w = h = 12000
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
raw = (b'\0' + b'\xff' * (3 * w)) * h
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(png)
PY
export ASAN_OPTIONS=detect_leaks=0
fail=0
expect() { # what, pattern, libFuzzer options...
  local what=$1 pattern=$2
  shift 2
  local log="$work/$what.log"
  if "$target" "$@" -artifact_prefix="$work/" "$work/big.png" >"$log" 2>&1; then
    echo "FAIL: $what: the input ran to its end" >&2
    fail=1
  elif ! grep -q "$pattern" "$log"; then
    echo "FAIL: $what: no \"$pattern\" report" >&2
    tail -20 "$log" >&2
    fail=1
  else
    echo "ok: $what"
  fi
}
expect timeout 'libFuzzer: timeout' -timeout=1 -rss_limit_mb=4000
expect memory 'libFuzzer: out-of-memory' -timeout=600 -rss_limit_mb=300
exit $fail
