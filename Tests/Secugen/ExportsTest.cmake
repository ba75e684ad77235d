# cmake -DNM=<nm> -DFILE=<library> -DEXPECTED=<name,name,...> -P ExportsTest.cmake
#
# The dynamic symbols that FILE defines (what dlsym can find in it) must be
# exactly EXPECTED. Exits with code 77 (skipped) when there is no nm.
if(NOT NM OR NOT EXISTS "${NM}")
  message("nm not found: skipped")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND "${NM}" -D --defined-only "${FILE}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${FILE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(defined "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; names with a version suffix keep only the name.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^@ ]+)")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT defined)
string(REPLACE "," ";" wanted "${EXPECTED}")
list(SORT wanted)
if(NOT defined STREQUAL wanted)
  message(FATAL_ERROR "${FILE} exports\n  ${defined}\nexpected\n  ${wanted}")
endif()
message("${FILE}: exports exactly ${wanted}")
