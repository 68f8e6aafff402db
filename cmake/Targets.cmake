# Reads the table of targets (cmake/targets): included by the cross toolchain
# file, by CMakeLists.txt and by the scripts that make and check the presets.

# The table itself; the test of its checks reads others in its place.
if(NOT CTRLFILTER_TARGETS_FILE)
  set(CTRLFILTER_TARGETS_FILE ${CMAKE_CURRENT_LIST_DIR}/targets)
endif()

set(CTRLFILTER_TARGET_COLUMNS triplet debian processor emulator gtest libc rpm calls bodies flags)

# ctrlfilter_target_rows(OUT): the triplet of every row, in the table's order.
# Each row's columns are left in CTRLFILTER_ROW_<TRIPLET>_<COLUMN>, its name
# in CTRLFILTER_ROW_<TRIPLET>_name. A row that lacks a column, or whose column
# holds what that column cannot, stops the build here, whoever reads it.
function(ctrlfilter_target_rows out)
  file(STRINGS ${CTRLFILTER_TARGETS_FILE} lines REGEX "^[^#]")
  list(LENGTH CTRLFILTER_TARGET_COLUMNS count)
  set(triplets)
  set(native)
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[^ ]+" fields "${line}")
    list(LENGTH fields have)
    if(have LESS_EQUAL count)
      message(FATAL_ERROR "cmake/targets: the row \"${line}\" has ${have} columns, not "
        "${CTRLFILTER_TARGET_COLUMNS} and a name")
    endif()
    list(GET fields 0 triplet)
    set(index 0)
    foreach(column IN LISTS CTRLFILTER_TARGET_COLUMNS)
      list(GET fields ${index} value)
      set(CTRLFILTER_ROW_${triplet}_${column} ${value} PARENT_SCOPE)
      set(${column} ${value})
      math(EXPR index "${index} + 1")
    endforeach()
    list(SUBLIST fields ${count} -1 name)
    list(JOIN name " " name)
    set(CTRLFILTER_ROW_${triplet}_name "${name}" PARENT_SCOPE)

    set(fault)
    if(NOT gtest MATCHES "^(package|source)$")
      set(fault "gtest is ${gtest}, not package or source")
    elseif(NOT libc MATCHES "^(package|cross)$")
      set(fault "libc is ${libc}, not package or cross")
    elseif(debian STREQUAL "-" AND (gtest STREQUAL "package" OR libc STREQUAL "package"))
      set(fault "with no Debian architecture, neither GoogleTest nor the C library comes from a package")
    elseif(emulator STREQUAL "-" AND native)
      set(fault "${native} runs with no emulator already: only this machine's processor does")
    elseif(NOT bodies MATCHES "^[a-z0-9-]+(,[a-z0-9-]+)*$")
      set(fault "bodies is ${bodies}, not a list of block bodies")
    else()
      # A family the decoders of a report's place do not know would leave
      # the place unchecked on that CPU.
      file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/call_instructions.h known
        REGEX "^ *{\"${calls}\",")
      if(NOT known)
        set(fault "tests/call_instructions.h has no call family ${calls}")
      endif()
    endif()
    if(fault)
      message(FATAL_ERROR "cmake/targets, the row of ${triplet}: ${fault}")
    endif()
    if(emulator STREQUAL "-")
      set(native ${triplet})
    endif()
    list(APPEND triplets ${triplet})
  endforeach()
  set(${out} ${triplets} PARENT_SCOPE)
endfunction()

# ctrlfilter_this_target(): the row of the target being built, its columns
# as CTRLFILTER_TARGET_<COLUMN> and CTRLFILTER_TARGET_name: the cross build's
# triplet, else this machine's compiler's (as Debian names its library
# folder), else the row of the processor's name. Where there is none (a
# machine this project does not build on), every column is empty.
macro(ctrlfilter_this_target)
  ctrlfilter_target_rows(ctrlfilter_rows)
  set(ctrlfilter_row)
  foreach(ctrlfilter_key ${CTRLFILTER_TRIPLET} ${CMAKE_LIBRARY_ARCHITECTURE})
    if(NOT ctrlfilter_row AND ctrlfilter_key IN_LIST ctrlfilter_rows)
      set(ctrlfilter_row ${ctrlfilter_key})
    endif()
  endforeach()
  foreach(ctrlfilter_key IN LISTS ctrlfilter_rows)
    if(NOT ctrlfilter_row AND CTRLFILTER_ROW_${ctrlfilter_key}_processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
      set(ctrlfilter_row ${ctrlfilter_key})
    endif()
  endforeach()
  foreach(ctrlfilter_column IN LISTS CTRLFILTER_TARGET_COLUMNS ITEMS name)
    if(ctrlfilter_row)
      set(CTRLFILTER_TARGET_${ctrlfilter_column} "${CTRLFILTER_ROW_${ctrlfilter_row}_${ctrlfilter_column}}")
    else()
      set(CTRLFILTER_TARGET_${ctrlfilter_column})
    endif()
  endforeach()
endmacro()
