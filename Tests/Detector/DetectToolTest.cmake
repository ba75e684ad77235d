# Runs olm-detect as a user would: -DDETECT=<program> -DDATA=<fingerprint
# folder> -DWORK=<scratch folder>.
# On Windows the program runs through EMULATOR (Wine), and its text output
# ends lines with CR LF.
if(EMULATOR)
  set(DETECT ${EMULATOR} ${DETECT})
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# expect(<message> <condition>...): fails the test unless the condition holds.
macro(expect message)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${message}")
  endif()
endmacro()

# --tsv on a finger and on a background: the header and one row each.
execute_process(
  COMMAND ${DETECT} --tsv ${DATA}/fvc2000_db2_101_1.pgm ${DATA}/crop_fvc2004_db1_102_1_right_background.pgm
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("--tsv exited ${status}: ${err}" status EQUAL 0)
set(expected
  "file\twidth\theight\tfinger\tmarked\tlargest\tmin_area\n"
  "${DATA}/fvc2000_db2_101_1.pgm\t256\t364\t1\t19738\t19716\t1553\n"
  "${DATA}/crop_fvc2004_db1_102_1_right_background.pgm\t240\t480\t0\t0\t0\t1920\n")
string(CONCAT expected ${expected})
expect("--tsv printed:\n${out}\nexpected:\n${expected}" out STREQUAL expected)

# A missing file and a file that is no image: one line of error each naming
# the file, a non-zero status, and the good file still analysed.
file(WRITE ${WORK}/notes.txt "not an image\n")
execute_process(
  COMMAND ${DETECT} ${WORK}/missing.pgm ${DATA}/fvc2000_db1_101_1.pgm ${WORK}/notes.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("unreadable files gave status 0" NOT status EQUAL 0)
expect("the readable file gave:\n${out}" out STREQUAL "${DATA}/fvc2000_db1_101_1.pgm: finger (marked 11128, largest region 9868, minimum area 1500)\n")
string(REGEX MATCHALL "[^\n]*\n" lines "${err}")
list(LENGTH lines count)
expect("expected two error lines, got:\n${err}" count EQUAL 2)
list(GET lines 0 first)
list(GET lines 1 second)
expect("first error line: ${first}" first MATCHES "^olm-detect: error: ${WORK}/missing.pgm: .+")
expect("second error line: ${second}" second MATCHES "^olm-detect: error: ${WORK}/notes.txt: .+")

# A truncated PGM is refused, not read past its end.
file(WRITE ${WORK}/short.pgm "P5\n64 64\n255\nabc")
execute_process(COMMAND ${DETECT} ${WORK}/short.pgm RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("a truncated PGM gave status 0" NOT status EQUAL 0)
expect("truncated PGM: ${err}" err MATCHES "short.pgm: .*ends")

# --overlay writes a PNG that the tool itself reads back at the frame's size.
execute_process(
  COMMAND ${DETECT} --overlay ${WORK}/overlay.png ${DATA}/fvc2000_db1_101_1.pgm
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("--overlay exited ${status}: ${err}" status EQUAL 0)
execute_process(COMMAND ${DETECT} --tsv ${WORK}/overlay.png RESULT_VARIABLE status OUTPUT_VARIABLE out)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("the overlay could not be read back" status EQUAL 0)
expect("overlay read back as:\n${out}" out MATCHES "overlay.png\t300\t300\t")

# --help explains the options; a wrong command line is refused.
execute_process(COMMAND ${DETECT} --help RESULT_VARIABLE status OUTPUT_VARIABLE out)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("--help exited ${status}" status EQUAL 0)
foreach(word --tsv --overlay min_area PGM PNG)
  string(FIND "${out}" "${word}" at)
  expect("--help does not mention ${word}" NOT at EQUAL -1)
endforeach()
execute_process(COMMAND ${DETECT} --overlay ${WORK}/x.png a.pgm b.pgm RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("--overlay with two files exited ${status}" status EQUAL 2)
