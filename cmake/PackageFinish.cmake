# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
#
# A .zip keeps the owner of every file it packed, the packaging user's uid and
# gid, in the Unix extra field (0x7875) of each entry's headers: they are set
# to 0, as a .deb's are, so that the user does not show in the package.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  file(READ ${package} hex HEX)
  set(offset 0)
  while(TRUE)
    # tag 0x7875, 11 bytes of data: version 1, a uid of 4 bytes, a gid of 4
    string(FIND "${hex}" "75780b000104" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR next "${at} + 2")
    string(SUBSTRING "${hex}" ${next} -1 hex)
    math(EXPR odd "(${offset} + ${at}) % 2")
    if(NOT odd)
      math(EXPR uid "(${offset} + ${at}) / 2 + 6")
      math(EXPR gid "${uid} + 5")
      foreach(field ${uid} ${gid})
        execute_process(COMMAND dd if=/dev/zero of=${package} bs=1 seek=${field} count=4
          conv=notrunc status=none RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR "could not clear the owner in ${package}")
        endif()
      endforeach()
    endif()
    math(EXPR offset "${offset} + ${next}")
  endwhile()
endforeach()

# A tarball keeps the packaging user's name and ids on every file: it is
# packed again, file by file in the same order, with the times and modes it
# has and root as the owner, as a .deb's files are owned.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(unpacked ${package}.unpacked)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND tar -tzf ${package} OUTPUT_FILE ${unpacked}.list RESULT_VARIABLE failed)
  if(NOT failed)
    execute_process(COMMAND tar -xpzf ${package} -C ${unpacked} RESULT_VARIABLE failed)
  endif()
  if(NOT failed)
    execute_process(
      COMMAND tar -C ${unpacked} --format=ustar --owner=root:0 --group=root:0 --no-recursion
        -T ${unpacked}.list -cf -
      COMMAND gzip -9n
      OUTPUT_FILE ${package} RESULTS_VARIABLE results)
    set(failed 0)
    foreach(result IN LISTS results)
      if(NOT result EQUAL 0)
        set(failed 1)
      endif()
    endforeach()
  endif()
  if(failed)
    message(FATAL_ERROR "could not set the owner in ${package}")
  endif()
  file(REMOVE_RECURSE ${unpacked} ${unpacked}.list)
endforeach()

# The digests of the packages, in the folder that cpack copies them to next,
# for sha256sum -c.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} digest)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${digest}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
