#!/usr/bin/env bash
# The place a report gives, held against the program's own code: a failed
# read (a directory as input) must report the return point of one of the
# calls to RaiseIoError, counted from the start of the image. An image start
# taken a page off, or an absolute address, names no such point.
# report_place.sh PROGRAM OBJDUMP READELF FAMILY [LAUNCHER...], FAMILY the
# build's family of call instructions; skips (77) where the table of them
# has none such, as on a host no target names.
set -euo pipefail
program=$1 objdump=$2 readelf=$3 family=$4
shift 4

# shellcheck source=return_points.sh
source "$(dirname "${BASH_SOURCE[0]}")/return_points.sh"
points=$(return_points "$program" "$objdump" "$readelf" "$family") || exit
[[ -n $points ]] || { echo "no call of RaiseIoError found in $program" >&2; exit 1; }

set +e
report=$("$@" "$program" < / | tr -d '\r')
code=$?
set -e
((code == 1)) || { echo "a directory as input ended with $code" >&2; exit 1; }
pattern=$'^Exception EInOutError in module [^ ]+ at ([0-9A-F]{8})\\.\nFile access denied\\.$'
[[ $report =~ $pattern ]] || { echo "the report was: $report" >&2; exit 1; }
place=${BASH_REMATCH[1]}
grep -qx "$place" <<< "$points" || {
  echo "the report's place $place is none of the return points of RaiseIoError:" >&2
  echo "$points" >&2
  exit 1
}
echo "report at $place, a return point after a call to RaiseIoError"
