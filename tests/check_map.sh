#!/usr/bin/env bash
# Holds ARCHITECTURE.md to the tree: every file or folder it names in
# backticks must exist, and every name of code it gives in backticks (a
# function, a type, a variable) must still be defined or used in the
# sources. A map that names what is gone sends a newcomer nowhere.
# tests/check_map.sh REPOSITORY
set -euo pipefail
cd "$1"
map=ARCHITECTURE.md
[[ -f $map ]] || { echo "no $map" >&2; exit 1; }

sources=(filter platform tests bench cmake CMakeLists.txt CMakePresets.json .ci)
missing=()
while IFS= read -r name; do
  if [[ $name == */* || $name =~ \.[A-Za-z0-9]+$ ]]; then
    # A path, from the repository's top; a trailing / names a folder.
    [[ -e ${name%/} ]] || missing+=("file $name")
  elif [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
    grep -rqw --exclude-dir=build -- "$name" "${sources[@]}" || missing+=("name $name")
  fi
  # Anything else in backticks (a command, a value) is not checked.
done < <(grep -o '`[^`]*`' "$map" | tr -d '`' | sort -u)

if ((${#missing[@]})); then
  echo "$map names what is no longer there:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "every file and name in $map is there"
