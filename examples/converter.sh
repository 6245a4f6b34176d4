#!/bin/sh
# An example converter: prints its arguments and a few progress lines.
# It is not part of the system; the launcher only starts it.
i=0
for a in "$@"; do
  echo "argument $i: $a"
  i=$((i + 1))
done
for p in 25 50 75 100; do
  printf '%s%%\r' "$p"
done
echo
echo "progress line on standard error" >&2
echo "converted"
exit 0
