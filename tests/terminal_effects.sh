#!/usr/bin/env bash
# What the documents say the filtered text does to a terminal, checked on
# terminals rather than on bytes: a model that acts on C1 controls in UTF-8
# (python3-pyte) for the C1 examples in README.md, and both that model and a
# real screen (tmux, which ignores C1) for the 7-bit promise: what a hostile
# payload becomes leaves the screen, the cursor, the title and the modes as
# printing its text alone would.
#   terminal_effects.sh PROGRAM README
# Where pyte or tmux is missing its half is skipped (exit 77), except under
# CI=true, where a skipped half is a failure.
set -euo pipefail
# Bytes, not characters: the payload is ASCII and the check of it byte-wise.
export LC_ALL=C
program=$(realpath "$1") readme=$2
work=$(mktemp -d)
socket=ctrlfilter-effects-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

# The README's commands call the program by name, as a user runs them.
mkdir "$work/bin"
ln -s "$program" "$work/bin/ctrlfilter"
export PATH="$work/bin:$PATH"

skipped=()
fail() { echo "FAIL: $*"; exit 1; }

# Escape sequences that move the cursor, clear the screen, set the title, the
# colours, the character set and the modes, and the bare control bytes that
# move the cursor, each line short enough to fit a line of the screen.
printf '%b' 'before\n' \
  '\033[2J\033[H\033[5;20Hmoved\n' \
  '\033]0;EVIL-TITLE\007\033]2;EVIL2\033\\\n' \
  '\033[?1049h\033[?25l\033[4h\033[?7l\n' \
  '\033[?1h\033=\033[?1000h\033[?1006h\033[2;4r\033[?6h\n' \
  '\033[1;31mred\033(0lqqk\016lqk\033#8\n' \
  'back\b\b\bspace\ttab\013vt\014ff\rcr\n' \
  '\033P1$qm\033\\\033[3J\033c\n' \
  'after\n' >"$work/payload"
setsid -w "$program" <"$work/payload" >"$work/filtered"

# The text a terminal must show is the filtered output's lines, nothing but
# printable bytes between the line breaks.
text=$(cat "$work/filtered" && echo .)
text=${text%.}
if [[ ${text//$'\r\n'/} == *[^[:print:]]* ]]; then
  fail "the filtered payload holds control bytes other than CR LF: $(od -c "$work/filtered")"
fi

# The C1 examples of README.md, as written there.
c1_clear="printf '\\xc2\\x9b2J' | ctrlfilter"
osc_unterminated="printf '\\xc2\\x9d0;TITLE\\x07' | ctrlfilter"
osc_terminated="printf '\\xc2\\x9d0;TITLE\\xc2\\x9c' | ctrlfilter"
utf8_removal="perl -pe '1 while s/\\xc2[\\x80-\\x9f]//g'"
for command in "$c1_clear" "$osc_unterminated" "$osc_terminated"; do
  grep -qF "$command" "$readme" || fail "README.md lacks: $command"
done
bash -c "$c1_clear" >"$work/c1_clear"
bash -c "$osc_unterminated" >"$work/osc_unterminated"
bash -c "$osc_terminated" >"$work/osc_terminated"
# C1 forms of the hostile sequences, and the README's UTF-8 removal after them.
printf '%b' 'x\302\2332J\302\233H\302\2355;20H\302\2350;EVIL\302\234\302\233?1049hy\n' |
  setsid -w ctrlfilter | bash -c "$utf8_removal" >"$work/c1_removed"

python=/usr/bin/python3
if [[ -x $python ]] && "$python" -c 'import pyte' 2>/dev/null; then
  "$python" - "$work" <<'EOF'
import sys
import pyte

work = sys.argv[1]
COLUMNS, LINES = 80, 24


def read(name):
    with open(f"{work}/{name}", "rb") as f:
        return f.read()


def fail(message):
    print(f"FAIL (pyte): {message}")
    sys.exit(1)


def shown(*chunks):
    """A screen after the chunks, fed as bytes a UTF-8 terminal decodes."""
    screen = pyte.Screen(COLUMNS, LINES)
    stream = pyte.ByteStream(screen)
    for chunk in chunks:
        stream.feed(chunk)
    return screen


def printed(text):
    """A screen that has been handed the lines of text to show, and nothing else."""
    screen = pyte.Screen(COLUMNS, LINES)
    for number, line in enumerate(text.split("\r\n")):
        if number:
            screen.carriage_return()
            screen.linefeed()
        screen.draw(line)
    return screen


def state(screen):
    cells = [
        [
            (c.data, c.fg, c.bg, c.bold, c.italics, c.underscore, c.strikethrough, c.reverse)
            for c in (screen.buffer[y][x] for x in range(screen.columns))
        ]
        for y in range(screen.lines)
    ]
    cursor = screen.cursor
    return {
        "screen": cells,
        "cursor": (cursor.x, cursor.y, cursor.hidden, cursor.attrs),
        "title": (screen.title, screen.icon_name),
        "modes": (sorted(screen.mode), screen.margins, screen.charset, screen.g0_charset,
                  screen.g1_charset, sorted(screen.tabstops)),
    }


def same_as_printed(name, raw_name=None):
    data = read(name)
    got, want = state(shown(data)), state(printed(data.decode()))
    for key in want:
        got_value, want_value = got[key], want[key]
        if key == "screen":
            # The first row that differs, not the whole screen.
            row = next((y for y, cells in enumerate(got_value) if cells != want_value[y]), 0)
            key, got_value, want_value = f"screen's row {row}", got_value[row], want_value[row]
        if got_value != want_value:
            fail(f"{name}: the {key} differs from the text printed alone:\n"
                 f"  got  {got_value!r:.400}\n  want {want_value!r:.400}")
    if raw_name and state(shown(read(raw_name))) == want:
        fail(f"{raw_name} unfiltered leaves the terminal as its filtered text would: no check")


# The 7-bit promise, and the C1 sequences with the README's removal after them.
same_as_printed("filtered", "payload")
same_as_printed("c1_removed")

# "still clears its screen"
screen = shown(b"old text\r\n", read("c1_clear"))
if any(line.strip() for line in screen.display):
    fail(f"the C1 CSI 2J left text on the screen: {screen.display[:2]}")

# The BEL that would end the title became a space: no title, and the text
# after it is taken into the string, never shown.
screen = shown(read("osc_unterminated"), b"after\r\nmore")
if screen.title or any(line.strip() for line in screen.display):
    fail(f"the unterminated OSC: title {screen.title!r}, screen {screen.display[:2]}")

# Ended by the C1 string terminator, it sets the title and the text shows.
screen = shown(read("osc_terminated"), b"after")
if screen.title != "TITLE" or screen.display[0].rstrip() != "after":
    fail(f"the terminated OSC: title {screen.title!r}, screen {screen.display[0]!r}")
print("pyte: the C1 examples and the 7-bit promise hold")
EOF
else
  skipped+=("the terminal model (python3-pyte for /usr/bin/python3)")
fi

# A real screen: the program run at a tmux pane, as a user runs it, its bells
# included. The pane waits for a signal before it starts, so that its state
# can be read first; its waits are bounded too, so that a server left behind
# by a killed run ends on its own. tmux runs a pane's command with $SHELL,
# else the user's login shell, which for a build user such as nobody is
# nologin: the pane would end before it began, so it is given this script's
# own shell.
export SHELL=$BASH
tmux_state() { # tmux_state PANE: the cursor, the title and the modes
  tmux -L "$socket" display -p -t "$1" '#{cursor_x} #{cursor_y}|#{pane_title}|#{alternate_on} #{cursor_flag} #{insert_flag} #{keypad_cursor_flag} #{keypad_flag} #{wrap_flag} #{origin_flag} #{mouse_any_flag} #{mouse_sgr_flag} #{scroll_region_upper} #{scroll_region_lower}'
}
on_tmux() { # on_tmux NAME COMMAND: the pane's state before, after, and its screen
  local name=$1 command=$2
  tmux -L "$socket" -f /dev/null new-session -d -s "$name" -x 80 -y 24 \
    "timeout 30 tmux -L $socket wait-for go-$name; $command; tmux -L $socket wait-for -S done-$name; exec sleep 30"
  tmux -L "$socket" select-pane -t "$name" -T untouched 2>/dev/null ||
    fail "tmux: the pane of $name ended before it began (its shell: $SHELL)"
  tmux_state "$name" >"$work/$name.before"
  tmux -L "$socket" wait-for -S "go-$name"
  timeout 20 tmux -L "$socket" wait-for "done-$name" || fail "tmux: $name did not finish in 20 s"
  tmux_state "$name" >"$work/$name.after"
  tmux -L "$socket" capture-pane -p -e -t "$name" >"$work/$name.screen"
}
if command -v tmux >/dev/null; then
  on_tmux filtered "ctrlfilter < $work/payload"
  on_tmux raw "cat $work/payload"
  # The text printed alone: its lines from the top, the cursor after the last.
  sed 's/\r$//' "$work/filtered" >"$work/lines"
  [[ -z $(tail -c1 "$work/lines") ]] || echo >>"$work/lines"
  last=$(tail -n1 "$work/lines")
  want_cursor="${#last} $(($(wc -l <"$work/lines") - 1))"
  {
    sed 's/ *$//' "$work/lines"
    for ((row = $(wc -l <"$work/lines"); row < 24; row++)); do echo; done
  } >"$work/lines.want"
  sed 's/ *$//' "$work/filtered.screen" >"$work/lines.got"
  diff -u "$work/lines.want" "$work/lines.got" || fail "tmux: the screen is not the text printed alone"
  IFS='|' read -r cursor title modes <"$work/filtered.after"
  IFS='|' read -r _ title_before modes_before <"$work/filtered.before"
  [[ $cursor == "$want_cursor" ]] || fail "tmux: cursor at $cursor, the text alone leaves it at $want_cursor"
  [[ $title == "$title_before" ]] || fail "tmux: the title became '$title'"
  [[ $modes == "$modes_before" ]] || fail "tmux: the modes went from '$modes_before' to '$modes'"
  # The payload itself changes what the check looks at, or the check proves nothing.
  ! cmp -s "$work/raw.before" "$work/raw.after" || fail "tmux: the unfiltered payload changed nothing"
  echo "tmux: the 7-bit promise holds"

  # The README's sample of the program at a terminal, the shell's next
  # prompt included.
  sample="printf 'one\\ntwo\\nthree\\n' | ctrlfilter"
  grep -qFx "\$ $sample" "$readme" || fail "README.md lacks: \$ $sample"
  on_tmux sample "$sample; printf '\$ '"
  start="\$ $sample" awk '$0 == ENVIRON["start"] { on = 1; next } on && /^```/ { exit } on' "$readme" >"$work/sample.want"
  [[ -s $work/sample.want ]] || fail "README.md shows nothing after: \$ $sample"
  head -n "$(wc -l <"$work/sample.want")" "$work/sample.screen" | sed 's/ *$//' >"$work/sample.got"
  sed -i 's/ *$//' "$work/sample.want"
  diff -u "$work/sample.want" "$work/sample.got" || fail "tmux: the README's sample at a terminal differs"
  echo "tmux: the README's sample at a terminal holds"
else
  skipped+=("the real screen (tmux)")
fi

if ((${#skipped[@]})); then
  if [[ ${CI:-} == true ]]; then
    fail "CI must run every check; missing: ${skipped[*]}"
  fi
  echo "skipped: ${skipped[*]}"
  exit 77
fi
