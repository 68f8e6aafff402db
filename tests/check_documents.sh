#!/usr/bin/env bash
# Holds README.md and the manual page to each other where both say the same
# thing: the exit codes, the report's messages by code, and what becomes of
# each byte. A change made to one and not the other tells users two stories.
# tests/check_documents.sh README MANUAL_PAGE
set -euo pipefail
readme=$1 page=$2
failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# compare WHAT A B: the two lists, one item a line, must be the same.
compare() {
  if ! diff -u <(sort -u <<< "$2") <(sort -u <<< "$3") > "$scratch/diff"; then
    echo "README (-) and the manual page (+) differ in $1:" >&2
    tail -n +3 "$scratch/diff" >&2
    failed=1
  fi
}

# The page's text without its requests' fonts and escapes, one line a line.
plain_page() {
  sed -e 's/\\-/-/g' -e 's/\\(aq/'"'"'/g' -e 's/\\e/\\/g' -e 's/^\.[BI]R\? //' -e 's/^\.BR //' \
    -e 's/"//g' "$page"
}

# The exit codes: the first column of README's table under "... exit codes", and
# the tags under the page's EXIT STATUS.
readme_codes=$(awk '/^## .*[Ee]xit codes/ { on = 1; next } on && /^## / { on = 0 }
  on && /^\| [0-9]+ \|/ { print $2 }' "$readme")
page_codes=$(awk '/^\.SH EXIT STATUS/ { on = 1; next } on && /^\.SH/ { on = 0 }
  on && prev == ".TP" && /^\.B [0-9]+$/ { print $2 } { prev = $0 }' "$page")
[[ -n $readme_codes && -n $page_codes ]] || { echo "no exit codes found in one of the two" >&2; exit 1; }
compare "the exit codes" "$readme_codes" "$page_codes"

# The messages: README gives them as CODE "MESSAGE"; the page as a tag
# MESSAGE over "code CODE". Each of README's must be the page's.
readme_messages=$(tr "\n" " " < "$readme" | grep -oE '[0-9]+ "[A-Z][^"]*"' | sed -E 's/^([0-9]+) "(.*)"$/\1 \2/' | sort -u)
page_messages=$(plain_page | awk 'prev ~ /^\.TP/ { tag = $0 } prev == tag && /^code [0-9]+$/ { print $2, tag }
  { prev = $0 }' | sort -u)
[[ -n $readme_messages && -n $page_messages ]] || { echo "no messages found in one of the two" >&2; exit 1; }
compare "the messages the both give" "$readme_messages" "$(comm -12 <(echo "$page_messages") \
  <(echo "$page_messages" | awk -v codes="$(cut -d' ' -f1 <<< "$readme_messages" | tr '\n' ' ')" \
    'BEGIN { n = split(codes, c, " "); for (i = 1; i <= n; i++) want[c[i]] = 1 } $1 in want'))"

# What becomes of each byte: each row of README's table under "What it does",
# and each tag under the page's "What becomes of each byte", read as the
# bytes it names and what they become, then spelt out byte by byte.
# bytes TEXT: the bytes a row names: N, N to M, "except" a list taken out.
bytes() {
  # What stands in brackets names bytes already named: (LF), (127 ... included).
  local text named=() out=() n
  text=$(sed 's/([^)]*)//g' <<< "$1")
  local except=""
  if [[ $text == *except* ]]; then except=${text#*except}; text=${text%%except*}; fi
  if [[ $text == *"any other byte from 0 to 31"* ]]; then
    text="0 to 31" except="10 13 26"
  fi
  while [[ $text =~ ([0-9]+)( to ([0-9]+))? ]]; do
    local from=${BASH_REMATCH[1]} to=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
    for ((n = from; n <= to; n++)); do named+=("$n"); done
    text=${text#*"${BASH_REMATCH[0]}"}
  done
  for n in "${named[@]}"; do
    [[ " $(tr -c '0-9' ' ' <<< "$except") " == *" $n "* ]] || out+=("$n")
  done
  echo "${out[*]}"
}
# becomes TEXT: what a row says its bytes become, and whether they beep.
becomes() {
  local kind beep=", no beep"
  case $1 in
  *unchanged*) kind=unchanged ;;
  *"CR LF"*) kind="line break and space" ;;
  *"input ends"* | *"end of the input"* | *"End of the input"*) kind="the end" ;;
  *space*) kind=space ;;
  *) kind="unknown: $1" ;;
  esac
  if [[ $1 == *beep* && ! $1 =~ (not|no)\ beep ]]; then beep=", a beep"; fi
  echo "$kind$beep"
}
readme_bytes=$(awk '/^\| input byte \| output \|/ { on = 1; next } on && !/^\|/ { on = 0 }
  on && !/^\|---/ { print }' "$readme" | while IFS='|' read -r _ input output _; do
  what=$(becomes "$output")
  for b in $(bytes "$input"); do echo "$b $what"; done
done)
# (The awk scripts read to the end, as one that stopped early would fail
# the pipe that feeds it.)
page_bytes=$(plain_page | awk '/^\.SS What becomes of each byte/ { on = 1; next }
  on && /^\.(SS|SH|PP)/ { on = 0; if (tag != "") print tag "|" text; tag = "" }
  on && /^\.TP/ { if (tag != "") print tag "|" text; tag = ""; text = ""; want = 1; next }
  on && want { tag = $0; want = 0; next }
  on { text = text " " $0 }' |
  while IFS='|' read -r input output; do
    what=$(becomes "$output")
    for b in $(bytes "$input"); do echo "$b $what"; done
  done)
[[ -n $readme_bytes && -n $page_bytes ]] || { echo "no table of bytes found in one of the two" >&2; exit 1; }
compare "what becomes of each byte" "$readme_bytes" "$page_bytes"
[[ $(wc -l <<< "$readme_bytes") == 256 ]] || { echo "README's table of bytes does not name each byte once" >&2; failed=1; }

((failed == 0)) || exit 1
echo "README and the manual page agree: exit codes $(echo $readme_codes), $(wc -l <<< "$readme_messages") messages, 256 bytes"
