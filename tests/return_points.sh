# Sourced by the checks of the place a report gives (tests/report_place.sh,
# tests/package/check-tarball).
# shellcheck shell=bash

# return_points PROGRAM OBJDUMP READELF: each place a report can give, as it
# gives it: the address after a call of RaiseIoError, less the address the
# image starts at (its first segment loaded, which holds the ELF header the
# program counts from). A call on 64-bit POWER goes to the function's local
# entry, past the instructions that set its table of contents, by the offset
# the symbol table gives (readelf's [<localentry>: 8]). llvm-objdump, a clang
# build's, says callq where GNU objdump says call.
return_points() {
  local program=$1 objdump=$2 readelf=$3 base callee=_Z12RaiseIoErrorv entry
  base=$("$readelf" -lW "$program" | awk '$1 == "LOAD" { print $3; exit }')
  entry=$("$readelf" -sW "$program" |
    awk -v name=$callee '$NF == name { if (match($0, /localentry>: [0-9]+/)) print substr($0, RSTART + 13, RLENGTH - 13); exit }')
  [[ -z $entry ]] || callee+=$(printf '+0x%x' "$entry")
  local after
  for after in $("$objdump" -d --no-show-raw-insn "$program" |
    awk -v callee="<$callee>" 'called { sub(":", "", $1); print $1; called = 0 }
      $2 ~ /^(call[lq]?|bl|blx|brasl|jal)$/ && $NF == callee { called = 1 }'); do
    printf '%08X\n' $((0x$after - base))
  done
}
