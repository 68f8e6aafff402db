# Makes the presets of every cross-built row of cmake/targets, which
# CMakePresets.json includes: for a CPU of processor P and Debian
# architecture D, the workflows P (its tests under the emulator), deb-D (where
# Debian has a port), rpm-P (where the row has an RPM architecture) and
# tarball-P, each with its configure, build and test or package step.
#
#   cmake -DOUTPUT=FILE -P cmake/TargetPresets.cmake
#
# The file is kept in the repository, so that `cmake --list-presets` shows
# the presets in a fresh clone; a test fails when it is not what the table
# gives (run this to make it again).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Targets.cmake)
if(NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=FILE -P cmake/TargetPresets.cmake")
endif()
ctrlfilter_target_rows(rows)

# A preset of an included file can inherit only from the files it includes
# itself, so each one here carries what it would inherit from the plain
# presets of CMakePresets.json: their cache variables, and what every test
# preset shares (test-base).
file(READ ${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json presets)

# plain_preset(OUT KIND NAME): the JSON object of the plain preset NAME of
# that KIND (configure, test).
function(plain_preset out kind name)
  string(JSON count LENGTH "${presets}" ${kind}Presets)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON object GET "${presets}" ${kind}Presets ${index})
    string(JSON this GET "${object}" name)
    if(this STREQUAL name)
      set(${out} "${object}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "CMakePresets.json has no ${kind} preset ${name}")
endfunction()

# cache_variables(OUT NAME): the cache variables of the configure preset
# NAME with those it inherits, as the members of a JSON object.
function(cache_variables out name)
  plain_preset(object configure ${name})
  set(variables)
  string(JSON parent ERROR_VARIABLE none GET "${object}" inherits)
  if(NOT none)
    cache_variables(variables ${parent})
  endif()
  string(JSON own ERROR_VARIABLE none GET "${object}" cacheVariables)
  if(NOT none)
    string(JSON count LENGTH "${own}")
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON key MEMBER "${own}" ${index})
      string(JSON value GET "${own}" ${key})
      # The nearer preset's value wins, as inheritance gives it.
      string(REGEX REPLACE "\"${key}\": \"[^\"]*\"(, )?" "" variables "${variables}")
      string(REGEX REPLACE ", $" "" variables "${variables}")
      if(variables)
        string(APPEND variables ", ")
      endif()
      string(APPEND variables "\"${key}\": \"${value}\"")
    endforeach()
  endif()
  set(${out} "${variables}" PARENT_SCOPE)
endfunction()

plain_preset(test_base test test-base)
string(JSON test_output GET "${test_base}" output)
string(JSON test_execution GET "${test_base}" execution)
string(REGEX REPLACE "[\n ]+" " " test_output "${test_output}")
string(REGEX REPLACE "[\n ]+" " " test_execution "${test_execution}")

set(configure)
set(build)
set(test)
set(package)
set(workflow)

# preset(NAME BASE FOLDER DISPLAY STEP [GENERATOR]): the four presets of one
# workflow, whose configure preset inherits BASE and builds into FOLDER with
# the row's triplet, and whose last step is STEP (test or package).
function(preset name base display step)
  set(generator ${ARGN})
  string(APPEND configure ",
    {
      \"name\": \"${name}\",
      \"displayName\": \"${display}\",
      \"binaryDir\": \"\${sourceDir}/build/${name}\",
      \"toolchainFile\": \"\${sourceDir}/cmake/${toolchain}\",
      \"cacheVariables\": { ${base_variables_${base}}, \"CTRLFILTER_TRIPLET\": \"${triplet}\" }
    }")
  string(APPEND build ",
    { \"name\": \"${name}\", \"configurePreset\": \"${name}\" }")
  if(step STREQUAL "test")
    string(APPEND test ",
    {
      \"name\": \"${name}\",
      \"configurePreset\": \"${name}\",
      \"output\": ${test_output},
      \"execution\": ${test_execution}
    }")
  else()
    string(APPEND package ",
    { \"name\": \"${name}\", \"configurePreset\": \"${name}\", \"generators\": [\"${generator}\"] }")
  endif()
  string(APPEND workflow ",
    {
      \"name\": \"${name}\",
      \"steps\": [
        { \"type\": \"configure\", \"name\": \"${name}\" },
        { \"type\": \"build\", \"name\": \"${name}\" },
        { \"type\": \"${step}\", \"name\": \"${name}\" }
      ]
    }")
  foreach(list configure build test package workflow)
    set(${list} "${${list}}" PARENT_SCOPE)
  endforeach()
endfunction()

foreach(base test release rpm tarball)
  cache_variables(base_variables_${base} ${base})
endforeach()

foreach(triplet IN LISTS rows)
  foreach(column IN LISTS CTRLFILTER_TARGET_COLUMNS ITEMS name)
    set(${column} "${CTRLFILTER_ROW_${triplet}_${column}}")
  endforeach()
  if(emulator STREQUAL "-")
    # This machine's own: the plain presets of CMakePresets.json.
    continue()
  endif()
  # A CPU with a quirk that no column holds has a toolchain file of its own.
  set(toolchain linux-cross.cmake)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${triplet}.cmake)
    set(toolchain ${triplet}.cmake)
  endif()
  preset(${processor} test "Every test of the program for ${name} (${processor}), under ${emulator}" test)
  if(NOT debian STREQUAL "-")
    preset(deb-${debian} release "Optimised program for ${name} (${debian}), for its .deb" package DEB)
  endif()
  if(NOT rpm STREQUAL "-")
    preset(rpm-${rpm} rpm "Optimised program for ${name} (${rpm}), for its .rpm" package RPM)
  endif()
  preset(tarball-${processor} tarball
    "Static program for the tarball of Linux systems off Debian, for ${name} (${processor})" package TGZ)
endforeach()

set(json "{
  \"version\": 6,
  \"vendor\": { \"ctrlfilter\": \"made from cmake/targets by cmake/TargetPresets.cmake: edit the table, not this file\" }")
foreach(list configure build test package workflow)
  string(REGEX REPLACE "^," "" entries "${${list}}")
  string(APPEND json ",
  \"${list}Presets\": [${entries}
  ]")
endforeach()
string(APPEND json "\n}\n")
file(WRITE ${OUTPUT} "${json}")
