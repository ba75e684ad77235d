# olm-capture detect ARGS gives what olm-detect ARGS gives: the same standard
# output, standard error and exit status, for a file name with a blank in it,
# a missing file, each output form, a wrong option and no file at all.
#   -DRUN=<launcher or empty> -DCAPTURE=<olm-capture> -DDETECT=<olm-detect>
#   -DDATA=<fingerprint folder> -DWORK=<scratch folder>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY_FILE ${DATA}/fvc2000_db1_101_1.pgm "${WORK}/my finger.pgm")
file(COPY_FILE ${DATA}/crop_fvc2004_db1_102_1_right_background.pgm ${WORK}/empty.pgm)

# Each case: the expected status, then the arguments, separated by '|'.
set(cases
  "0|--tsv|my finger.pgm|empty.pgm"
  "0|my finger.pgm"
  "0|--json|my finger.pgm"
  "1|my finger.pgm|missing.pgm"
  "2|--bogus|my finger.pgm"
  "2"
  "0|--help")

function(run_program out_status out_stdout out_stderr)
  execute_process(COMMAND ${RUN} ${ARGN} WORKING_DIRECTORY ${WORK} TIMEOUT 120
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  string(REPLACE "\r\n" "\n" stdout "${stdout}")
  string(REPLACE "\r\n" "\n" stderr "${stderr}")
  # JSON records carry the time they were written.
  string(REGEX REPLACE "\"time\":\"[^\"]*\"" "\"time\":\"\"" stdout "${stdout}")
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(POP_FRONT case expected)
  run_program(detect_status detect_out detect_err ${DETECT} ${case})
  run_program(capture_status capture_out capture_err ${CAPTURE} detect ${case})
  if(NOT detect_status STREQUAL "${expected}")
    message(FATAL_ERROR "olm-detect ${case}: status ${detect_status}, expected ${expected}\n${detect_out}${detect_err}")
  endif()
  if(NOT capture_status STREQUAL detect_status)
    message(FATAL_ERROR "olm-capture detect ${case}: status ${capture_status}, olm-detect gave ${detect_status}\n"
                        "${capture_out}${capture_err}")
  endif()
  if(NOT capture_out STREQUAL detect_out OR NOT capture_err STREQUAL detect_err)
    message(FATAL_ERROR "olm-capture detect ${case} prints other text than olm-detect:\n"
                        "--- olm-capture detect\n${capture_out}${capture_err}--- olm-detect\n${detect_out}${detect_err}")
  endif()
  if(case MATCHES "^--tsv" AND NOT capture_out MATCHES "\nmy finger\\.pgm\t[0-9]+\t[0-9]+\t1\t")
    message(FATAL_ERROR "olm-capture detect ${case}: no finger found in \"my finger.pgm\":\n${capture_out}")
  endif()
endforeach()
