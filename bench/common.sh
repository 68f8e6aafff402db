# Shared by bench/run and bench/soak, which source it: the paths, the check
# for missing tools, the builds and the description of the machine. The paths
# are used by those scripts, not here.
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
