# Shared by bench/run, bench/soak and bench/compare, which source it: the
# paths, the check for missing tools, the builds, the description of the
# machine and the figures that more than one of them takes. The paths are
# used by those scripts, not here.
# shellcheck shell=bash disable=SC2034

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$repo/build/bench
tools=$work/tools
# The release preset's build with filter_only added; its ctrlfilter is the
# shipped program's (bench/README.md says how that was checked).
build=$work/program
filter_only=$build/filter_only
# Another build of the program can be measured by naming it here.
prog=${CTRLFILTER:-$build/ctrlfilter}
# The wall-time cases keep the command, the feeder and the runner on three
# CPUs of their own, the same for every run; BENCH_PIN=0 leaves them to the
# kernel.
pin=(--cpus auto)
[[ ${BENCH_PIN:-1} != 0 ]] || pin=()

# require COMMAND PACKAGE [COMMAND PACKAGE]...: stops, naming the Debian
# packages to install, unless every command is here.
require() {
  local missing=() packages=()
  while (($#)); do
    if ! command -v "$1" >/dev/null; then
      missing+=("$1")
      [[ " ${packages[*]} " == *" $2 "* ]] || packages+=("$2")
    fi
    shift 2
  done
  if ((${#missing[@]})); then
    echo "bench: missing ${missing[*]}; install with: apt-get install ${packages[*]}" >&2
    exit 1
  fi
}

# Builds the program with the release preset and filter_only, and the
# benchmark's helpers (no-ops when up to date); shows the log only when a
# build fails.
build_all() {
  mkdir -p "$work"
  local log=$work/build.log
  if ! (cd "$repo" && cmake --preset release -B "$build" -DCTRLFILTER_BENCH=ON &&
    cmake --build "$build" --parallel) >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: the release build failed" >&2
    exit 1
  fi
  if ! { cmake -S "$repo/bench" -B "$tools" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$tools" --parallel; } >>"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: building the helpers failed" >&2
    exit 1
  fi
}

describe_machine() {
  local cpu hypervisor compiler revision
  cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
  hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor:[[:space:]]*//p' | head -n 1)
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  revision=$(git -C "$repo" --no-optional-locks describe --always --dirty 2>/dev/null || echo unknown)
  echo "machine:  $cpu, $(nproc) cores${hypervisor:+ (under $hypervisor)}," \
    "$(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r)"
  echo "compiler: $("${compiler:-c++}" --version | head -n 1)"
  echo "program:  ${prog#"$repo"/}, $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' \
    "$build/CMakeCache.txt"), source at $revision"
}

# count_instructions NAME PROGRAM INPUT: the user-space instructions PROGRAM
# runs on INPUT, file to file, counted by callgrind into
# build/bench/callgrind.NAME.out.
count_instructions() {
  setsid -w valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$1.out" \
    "$2" <"$3" >"$work/out.bin" 2>"$work/callgrind.$1.log"
  sed -n 's/^totals: //p' "$work/callgrind.$1.out"
}

# instructions_per_byte TOTAL EMPTY BYTES: instructions per byte, with the
# start-up (EMPTY, the count for an empty input) left out.
instructions_per_byte() {
  awk -v t="$1" -v e="$2" -v b="$3" 'BEGIN { if (b) printf "%.2f", (t - e) / b; else print "-" }'
}

# figure TITLE LABEL FIELD: a column of the runner's TSV file $tsv, which the
# script names (3 median s, 6 peak KiB; for "A / B" rows, 3 the median of the
# ratios within a round).
# shellcheck disable=SC2154
figure() {
  awk -F '\t' -v t="$1" -v l="$2" -v f="$3" '$1 == t && $2 == l { print $f }' "$tsv"
}
ratio() { # ratio TITLE LABEL BASELINE: the median of the ratios within a round
  awk -v r="$(figure "$1" "$2 / $3" 3)" 'BEGIN { printf "%.2f", r }'
}
