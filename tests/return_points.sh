# Sourced by the checks of the place a report gives (tests/report_place.sh,
# tests/package/check-tarball).
# shellcheck shell=bash

# return_points PROGRAM OBJDUMP READELF FAMILY: each place a report can give,
# as it gives it: the return point of a call of RaiseIoError, less the
# address the image starts at (its first segment loaded, which holds the ELF
# header the program counts from). FAMILY is a row of CallFamilies in
# tests/call_instructions.h, the table the failure test decodes calls by:
# the mnemonics objdump gives the family's calls, and the bytes from a
# call's first byte to its return point (past the delay slot where the
# family has one, so not the next line). A family whose calls enter at the local entry (64-bit
# POWER) goes past the instructions that set the callee's table of contents,
# by the offset the symbol table gives (readelf's [<localentry>: 8]).
# Returns 77, having said why, where the table has no such family.
return_points() {
  local program=$1 objdump=$2 readelf=$3 family=$4 callee=_Z12RaiseIoErrorv
  local table row base entry
  table=$(dirname "${BASH_SOURCE[0]}")/call_instructions.h
  row=$(awk -F'"' -v family="$family" '$1 ~ /^ *\{$/ && $2 == family {
      split($3, number, /[ ,]+/); print number[2], ($5 ~ /Entry::Local/), $4; exit }' "$table")
  if [[ -z $family || -z $row ]]; then
    echo "no family of call instructions '$family' in $table" >&2
    return 77
  fi
  local return_offset local_entry mnemonics
  read -r return_offset local_entry mnemonics <<< "$row"
  base=$("$readelf" -lW "$program" | awk '$1 == "LOAD" { print $3; exit }')
  if ((local_entry)); then
    entry=$("$readelf" -sW "$program" |
      awk -v name=$callee '$NF == name { if (match($0, /localentry>: [0-9]+/)) print substr($0, RSTART + 13, RLENGTH - 13); exit }')
    [[ -z $entry ]] || callee+=$(printf '+0x%x' "$entry")
  fi
  local call
  for call in $("$objdump" -d --no-show-raw-insn "$program" |
    awk -v callee="<$callee>" -v mnemonics=" $mnemonics " \
      'index(mnemonics, " " $2 " ") && $NF == callee { sub(":", "", $1); print $1 }'); do
    printf '%08X\n' $((0x$call + return_offset - base))
  done
}
