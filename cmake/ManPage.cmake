# Writes the installed manual page from its source, with the project's
# version and the month of SOURCE_DATE_EPOCH on its .TH line, the rest as it
# is: cmake -DSOURCE=... -DOUTPUT=... -DVERSION=... -DSOURCE_DATE_EPOCH=... -P
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
string(TIMESTAMP month "%B %Y" UTC)
file(READ ${SOURCE} page)
string(REGEX MATCH "^\\.TH [^ \n]+ [^ \n]+ \"[^\"\n]*\" \"[^\"\n]*\"" th "${page}")
if(NOT th)
  message(FATAL_ERROR "${SOURCE} does not begin with .TH NAME SECTION \"DATE\" \"SOURCE\"")
endif()
string(REGEX REPLACE "^(\\.TH [^ ]+ [^ ]+) .*" "\\1" title "${th}")
string(LENGTH "${th}" th_length)
string(SUBSTRING "${page}" ${th_length} -1 rest)
file(WRITE ${OUTPUT}.new "${title} \"${month}\" \"ctrlfilter ${VERSION}\"${rest}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
