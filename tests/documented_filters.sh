#!/usr/bin/env bash
# The commands that README.md and the manual page give for removing the C1
# controls that ctrlfilter passes: each must appear in both, verbatim, and do
# on a sample what the text says.
#   documented_filters.sh PROGRAM README MANUAL-PAGE
set -euo pipefail
program=$1 readme=$2 page=$3

eight_bit="LC_ALL=C tr -d '\\200-\\237'"
utf8="perl -pe '1 while s/\\xc2[\\x80-\\x9f]//g'"

shown=$(groff -man -Tascii -P-cbou "$page")
for command in "$eight_bit" "$utf8"; do
  grep -qF "ctrlfilter < in | $command" "$readme" || { echo "README.md lacks: $command"; exit 1; }
  grep -qF "ctrlfilter < in | $command" <<<"$shown" || { echo "the manual page lacks: $command"; exit 1; }
done

# ESC [ 2 J; CSI and OSC in UTF-8; raw CSI and OSC; a pair whose removal brings
# another together; é, a no-break space (C2 A0) and the first and last C1 in
# UTF-8 (C2 80, C2 9F).
sample='a\033[2J\302\2331;31m\302\2350;T\007|\233x\235y|\302\302\233\233z|\303\251\302\240\302\237\302\200\n'
hex() { od -An -tx1 | tr -d ' \n'; }
check() { # check COMMAND EXPECTED: the sample through ctrlfilter, then COMMAND as a shell runs it
  local got
  got=$(printf "$sample" | setsid -w "$program" | bash -c "$1" | hex)
  [[ $got == "$2" ]] || { printf '%s:\n  got      %s\n  expected %s\n' "$1" "$got" "$2"; exit 1; }
}
# Alone, ctrlfilter passes the C1 controls: what the text warns of.
check cat 61205b324ac29b313b33316dc29d303b54207c9b789d797cc2c29b9b7a7cc3a9c2a0c29fc2800d0a20
check "$eight_bit" 61205b324ac2313b33316dc2303b54207c78797cc2c27a7cc3a9c2a0c2c20d0a20
check "$utf8" 61205b324a313b33316d303b54207c9b789d797c7a7cc3a9c2a00d0a20
