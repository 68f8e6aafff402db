# What the package checks share, sourced from the repository's top folder:
# each cross-built target from the table of targets, how its programs run
# here, and the hardening marks read from a program's headers.

# target NAME: sets the columns of the row of cmake/targets whose triplet,
# Debian architecture or processor is NAME (triplet, debian_arch, processor,
# emulator, gtest, libc, rpm_arch, calls, bodies, flags, and its name as
# target_name), and emulate to the command that runs the target's programs
# here, with the cross compiler's loader and C library rather than those of
# libc6:ARCH (see cmake/linux-cross.cmake); fails where there is no row.
target() {
  local row
  row=$(awk -v name="$1" '$1 !~ /^#/ && NF > 10 && ($1 == name || $2 == name || $3 == name || $7 == name) { print; exit }' \
    cmake/targets)
  [[ -n $row ]] || { echo "cmake/targets has no target '$1'" >&2; return 1; }
  read -r triplet debian_arch processor emulator gtest libc rpm_arch calls bodies flags target_name <<< "$row"
  emulate=("$emulator" -L "/usr/$triplet" -E "LD_LIBRARY_PATH=/usr/$triplet/lib")
}

# host_target: target for this machine's own row, the one with no emulator.
host_target() {
  target "$(awk '$1 !~ /^#/ && NF > 10 && $4 == "-" { print $1; exit }' cmake/targets)"
}

# targets: the triplets of the rows cross-built here (those with an
# emulator), one a line.
targets() {
  awk '$1 !~ /^#/ && NF > 10 && $4 != "-" { print $1 }' cmake/targets
}

# hardening_marks PROGRAM [PREFIX]: the marks of a hardened dynamic program,
# read with PREFIX's readelf and nm (the target's binutils; the host's
# without one), each shown; fails if one is missing.
hardening_marks() {
  local program=$1 prefix=${2:-} header dynamic segments symbols weak=0
  header=$("${prefix}readelf" -hW "$program")
  dynamic=$("${prefix}readelf" -dW "$program")
  segments=$("${prefix}readelf" -lW "$program")
  symbols=$("${prefix}nm" -D "$program")
  # mark WHAT TEXT PATTERN: whether a line of TEXT matches the ERE PATTERN;
  # with ! before PATTERN, whether none does.
  mark() {
    local found=no
    if [[ $3 == !* ]]; then
      grep -qE "${3#!}" <<< "$2" || found=yes
    else
      grep -qE "$3" <<< "$2" && found=yes
    fi
    echo " $1: $found"
    [[ $found == yes ]] || weak=1
  }
  mark "Position independent executable (ET_DYN)" "$header" '^ *Type: +DYN '
  mark "Position independent executable (DF_1_PIE)" "$dynamic" '\(FLAGS_1\) +Flags:.* PIE( |$)'
  mark "Immediate binding (BIND_NOW)" "$dynamic" '\(FLAGS\) .*BIND_NOW|\(BIND_NOW\)'
  mark "Read-only relocations (GNU_RELRO)" "$segments" '^ *GNU_RELRO '
  # Relocations of the code itself make it writable while the loader
  # applies them.
  mark "No relocations of the code (no TEXTREL)" "$dynamic" '!\(TEXTREL\)|\(FLAGS\) .*TEXTREL'
  # Without a GNU_STACK header the stack is executable, as it is with E.
  mark "Stack not executable (GNU_STACK without E)" "$segments" '^ *GNU_STACK +(0x[0-9a-f]+ +){5}R?W? +0x[0-9a-f]+$'
  mark "Stack protected (__stack_chk_fail)" "$symbols" '^ +U __stack_chk_fail(@|$)'
  mark "Fortify Source functions (_chk)" "$symbols" '^ +U __[A-Za-z0-9_]+_chk(@|$)'
  ((weak == 0)) || { echo "$program lacks a hardening mark" >&2; return 1; }
}

# end_to_end_harness FOLDER LOG: builds the end-to-end harness for this
# machine in FOLDER, with its output in LOG, shown if the build fails.
end_to_end_harness() {
  { cmake -S tests/e2e -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$1" --parallel; } > "$2" 2>&1 ||
    { tail -n 40 "$2" >&2; echo "the harness did not build" >&2; return 1; }
}
