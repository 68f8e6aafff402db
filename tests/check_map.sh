#!/usr/bin/env bash
# Holds ARCHITECTURE.md to the tree: every file or folder it names in
# backticks must exist, every name of code it gives in backticks (a
# function, a type, a variable) must still be defined or used in the
# sources, and a name that a code-map bullet or a how-to places in a file
# must be in that file. A map that names what is gone, or sends a newcomer
# to the wrong file, sends them nowhere.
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

# places: each name the map places, as "NAME<tab>FILE FILE...", the name to
# be in one of the files (or under a folder). A bullet of the code map
# places its names in the files it starts with, or in a file named later in
# the same sentence, before the name; a how-to only in a file named before
# the name in its sentence. A file in parentheses, or after "in", just after
# a name places that name alone ("`BlockBodies` (`tests/block_bodies.h`)",
# "`CallFamilies` in `tests/call_instructions.h`"), and a name in
# parentheses that name a file lies in that file ("(`EndMarker`,
# `filter/stream.h`)"). Files side by side ("`a.h`, `a.cpp`", "`a.h` and
# `b.h`", "`a.cpp` with `b.h`") are one place. A name placed in no file is
# only looked for in the sources as a whole, above.
places() {
  awk '
function is_file(t) { return t ~ /\// || t ~ /\.[A-Za-z0-9]+$/ }
function is_name(t) { return t ~ /^[A-Za-z_][A-Za-z0-9_]*$/ }
# Only separators between two files: they name one place.
function beside(text) { return text ~ /^[ ,]*(and|or|with)?[ ,]*$/ }
function flush(   text, n, i, j, c, sep, tok, depth, opens, g, lead, last) {
  if (unit == "") return
  text = unit
  unit = ""
  n = 0; depth = 0; opens = 0
  # Each backticked item in order, with the text before it and the
  # parentheses it lies in.
  while (match(text, /`[^`]*`/)) {
    sep = substr(text, 1, RSTART - 1)
    tok = substr(text, RSTART + 1, RLENGTH - 2)
    text = substr(text, RSTART + RLENGTH)
    for (i = 1; i <= length(sep); i++) {
      c = substr(sep, i, 1)
      if (c == "(") { depth++; paren[depth] = ++opens }
      else if (c == ")" && depth > 0) depth--
    }
    n++; tokens[n] = tok; before[n] = sep; inparen[n] = depth ? paren[depth] : 0
  }
  for (i = 1; i <= n; i++) {
    group[i] = ""
    if (is_file(tokens[i])) group[i] = tokens[i]
  }
  for (i = 2; i <= n; i++)
    if (group[i] != "" && group[i - 1] != "" && beside(before[i])) group[i] = group[i - 1] " " group[i]
  for (i = n - 1; i >= 1; i--)
    if (group[i] != "" && group[i + 1] != "" && beside(before[i + 1])) group[i] = group[i + 1]
  # A file in parentheses just after a name (or after a name and "\047s
  # table"), or after "in", is there for that name alone.
  for (i = 1; i < n; i++)
    if (group[i] == "" && is_name(tokens[i]) && group[i + 1] != "" && before[i + 1] ~ /^(\047s [a-z ]+)? (\(|in )$/)
      for (j = i + 1; j <= n && group[j] == group[i + 1]; j++) owner[j] = i
  lead = (n && before[1] == "" && group[1] != "") ? group[1] : ""
  last = lead
  for (i = 1; i <= n; i++) {
    if (before[i] ~ /\.[ ]+[A-Z]/) last = lead
    if (group[i] != "") {
      if (!(i in owner)) last = group[i]
      continue
    }
    if (!is_name(tokens[i])) continue
    g = ""
    if ((i + 1) in owner && owner[i + 1] == i) g = group[i + 1]
    if (g == "" && inparen[i]) {
      for (j = i - 1; j >= 1 && inparen[j] == inparen[i]; j--) if (group[j] != "") { g = group[j]; break }
      if (g == "") for (j = i + 1; j <= n && inparen[j] == inparen[i]; j++) if (group[j] != "") { g = group[j]; break }
    }
    if (g == "") g = last
    if (g != "") print tokens[i] "\t" g
  }
  split("", tokens); split("", before); split("", inparen); split("", group); split("", owner)
}
/^## / { flush(); section = $0; next }
section == "## Code map" && /^- / { flush(); unit = substr($0, 3); next }
section == "## Code map" && /^  / && unit != "" { unit = unit " " substr($0, 3); next }
section == "## How to" && /^\*\*/ { flush(); unit = $0; next }
section == "## How to" && /^[^ ]/ && unit != "" { unit = unit " " $0; next }
{ flush() }
END { flush() }
' "$map"
}
while IFS=$'\t' read -r name files; do
  found=
  for file in $files; do
    if [[ -d $file ]]; then
      grep -rqw --exclude-dir=build -- "$name" "$file" && found=1
    elif [[ -f $file ]]; then
      grep -qw -- "$name" "$file" && found=1
    fi
  done
  [[ -n $found ]] || missing+=("name $name, not in $files")
done < <(places)

if ((${#missing[@]})); then
  echo "$map names what is no longer there, or where it is not:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "every file and name in $map is there, each in the file it is placed in"
