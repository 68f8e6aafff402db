#!/usr/bin/env bash
# Holds the table of targets (cmake/targets) to what is made from it and
# what says it again:
#   presets    the presets kept in cmake/target-presets.json are those that
#              cmake/TargetPresets.cmake makes from the table;
#   document   the table of targets in DOCUMENT names each row's presets and
#              packages as the table gives them, row for row;
#   rows       a row that lacks what its columns require stops the build.
# tests/check_targets.sh REPOSITORY presets|document DOCUMENT|rows
set -euo pipefail
cd "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

case $2 in
presets)
  cmake -DOUTPUT="$scratch/presets.json" -P cmake/TargetPresets.cmake
  if ! diff -u cmake/target-presets.json "$scratch/presets.json"; then
    echo "cmake/target-presets.json is not what cmake/targets gives: make it again with" >&2
    echo "  cmake -DOUTPUT=cmake/target-presets.json -P cmake/TargetPresets.cmake" >&2
    exit 1
  fi
  echo "the presets are the table's"
  ;;

document)
  document=$3
  source tests/package/targets.sh
  header='| target | Debian | tests | .deb | .rpm | static tarball | packages it needs |'
  # The rows the document must have, in the table's order.
  expected=$scratch/expected
  : > "$expected"
  while read -r row; do
    target "$row"
    if [[ $emulator == - ]]; then
      tests=test deb=deb rpm=rpm tarball=tarball packages='`g++`, `libgtest-dev`'
    else
      tests=$processor deb=deb-$debian_arch rpm=rpm-$rpm_arch tarball=tarball-$processor
      packages="\`g++-$triplet\`"
      if [[ $gtest == package ]]; then
        packages+=", \`libgtest-dev:$debian_arch\`"
      else
        packages+=', `googletest`'
      fi
      [[ $libc != package ]] || packages+=", \`libc6:$debian_arch\`"
    fi
    [[ $debian_arch != - ]] || deb=
    [[ $rpm_arch != - ]] || rpm=
    cell() { [[ -n $1 ]] && printf '`%s`' "$1"; }
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$target_name" \
      "$([[ $debian_arch == - ]] && echo '(none)' || echo "$debian_arch")" \
      "$(cell "$tests")" "$(cell "$deb")" "$(cell "$rpm")" "$(cell "$tarball")" "$packages" >> "$expected"
  done < <(awk '$1 !~ /^#/ && NF > 10 { print $1 }' cmake/targets)
  # The document's: the rows under the header, up to the first line that is
  # not one.
  awk -v header="$header" 'found && !/^\|/ { exit } found && !/^\|---/ { print }
    $0 == header { found = 1 }' "$document" > "$scratch/found"
  grep -qxF "$header" "$document" || { echo "$document has no table headed: $header" >&2; exit 1; }
  if ! diff -u "$expected" "$scratch/found"; then
    echo "$document's table of targets is not cmake/targets': its rows should be (- lines)" >&2
    exit 1
  fi
  echo "$document's table of targets is the table's, $(wc -l < "$expected") rows"
  ;;

rows)
  # Each case: a row, broken one way, that must be refused, and what the
  # refusal must say. The good row first, which must pass.
  good=$(awk '$1 !~ /^#/ && NF > 10 && $4 != "-" { print; exit }' cmake/targets)
  native=$(awk '$1 !~ /^#/ && NF > 10 && $4 == "-" { print; exit }' cmake/targets)
  read -r triplet debian processor emulator gtest libc rpm calls bodies flags name <<< "$good"
  row() { echo "$1 $2 $3 $4 $5 $6 $7 $8 $9 ${10} ${11}"; }
  cases=(
    "$good|"
    "$triplet $debian $processor $emulator $gtest $libc $rpm $calls $bodies $flags|columns"
    "$(row "$triplet" "$debian" "$processor" "$emulator" multiarch "$libc" "$rpm" "$calls" "$bodies" "$flags" "$name")|gtest"
    "$(row "$triplet" "$debian" "$processor" "$emulator" "$gtest" glibc "$rpm" "$calls" "$bodies" "$flags" "$name")|libc"
    "$(row "$triplet" - "$processor" "$emulator" package cross "$rpm" "$calls" "$bodies" "$flags" "$name")|no Debian"
    "$(row "$triplet" - "$processor" "$emulator" source package "$rpm" "$calls" "$bodies" "$flags" "$name")|no Debian"
    "$(row "$triplet" "$debian" "$processor" "$emulator" "$gtest" "$libc" "$rpm" vax "$bodies" "$flags" "$name")|call family"
    "$(row "$triplet" "$debian" "$processor" "$emulator" "$gtest" "$libc" "$rpm" "$calls" "neon,,plain" "$flags" "$name")|bodies"
    "$(row "$triplet" "$debian" "$processor" - "$gtest" "$libc" "$rpm" "$calls" "$bodies" "$flags" "$name")|emulator"
  )
  failed=0
  for entry in "${cases[@]}"; do
    line=${entry%|*} refusal=${entry##*|}
    printf '%s\n%s\n' "$native" "$line" > "$scratch/targets"
    set +e
    said=$(cmake -DCTRLFILTER_TARGETS_FILE="$scratch/targets" -DOUTPUT="$scratch/out.json" \
      -P cmake/TargetPresets.cmake 2>&1)
    status=$?
    set -e
    if [[ -z $refusal ]]; then
      ((status == 0)) || { echo "the good row was refused: $said" >&2; failed=1; }
    elif ((status == 0)); then
      echo "taken, but lacks its $refusal: $line" >&2
      failed=1
    elif [[ $said != *"$refusal"* ]]; then
      echo "refused without naming its $refusal: $line: $said" >&2
      failed=1
    fi
  done
  ((failed == 0)) || exit 1
  echo "every broken row refused, $((${#cases[@]} - 1)) of them"
  ;;

*)
  echo "usage: tests/check_targets.sh REPOSITORY presets|document DOCUMENT|rows" >&2
  exit 2
  ;;
esac
