# cmake -DGIT=<git> -DCLANG_FORMAT=<clang-format-14> -DSOURCE_DIR=<tree> -P format_check.cmake
# Checks every C++ file git knows of in SOURCE_DIR against the pinned style; lists at test
# time, so a new file is checked without configuring again.
execute_process(
  COMMAND ${GIT} ls-files --cached --others --exclude-standard --
          *.cpp *.hpp *.h *.cc *.c *.inc
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}: ${status}")
endif()
string(REPLACE "\n" ";" listing "${listing}")
set(files)
foreach(file IN LISTS listing)
  # A tracked file deleted in the work tree is not there to check.
  if(file AND EXISTS ${SOURCE_DIR}/${file})
    list(APPEND files ${file})
  endif()
endforeach()
if(NOT files)
  message(FATAL_ERROR "no C++ files found in ${SOURCE_DIR}")
endif()
list(LENGTH files count)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${count} files checked; the ones above are not in the pinned style: "
                      "clang-format-14 -i <file>")
endif()
message(STATUS "${count} files in the pinned style")
