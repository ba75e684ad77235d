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
  "file\twidth\theight\tfinger\tmarked\tlargest\tmin_area\tcoverage\tcontrast\tcertainty\tridge_period"
  "\tcentre_offset\tcentre_offset_x\tcentre_offset_y\n"
  "${DATA}/fvc2000_db2_101_1.pgm\t256\t364\t1\t19738\t19716\t1553"
  "\t0.966\t53.6\t0.827\t10.38\t0.037\t-0.008\t-0.022\n"
  "${DATA}/crop_fvc2004_db1_102_1_right_background.pgm\t240\t480\t0\t0\t0\t1920"
  "\t0.000\t0.0\t0.000\t0.00\t0.000\t0.000\t0.000\n")
string(CONCAT expected ${expected})
expect("--tsv printed:\n${out}\nexpected:\n${expected}" out STREQUAL expected)

# --json: each analysis carries the image's quality figures.
execute_process(COMMAND ${DETECT} --json ${DATA}/fvc2000_db1_101_1.pgm
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect("--json exited ${status}: ${err}" status EQUAL 0)
string(FIND "${out}" "\"min_area\":1500,\"quality\":{\"coverage\":0.954,\"contrast\":18.5,\"orientation_certainty\":0.842,\"ridge_period\":10.71,\"centre_offset\":0.04,\"centre_offset_x\":-0.028,\"centre_offset_y\":-0.007}}" at)
expect("--json printed:\n${out}" NOT at EQUAL -1)

# A missing file and a file that is no image: one line of error each naming
# the file, a non-zero status, and the good file still analysed.
file(WRITE ${WORK}/notes.txt "not an image\n")
execute_process(
  COMMAND ${DETECT} ${WORK}/missing.pgm ${DATA}/fvc2000_db1_101_1.pgm ${WORK}/notes.txt
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("unreadable files gave status 0" NOT status EQUAL 0)
# (The line holds a semicolon, which a CMake argument cannot: compared in two parts.)
string(FIND "${out}" "${DATA}/fvc2000_db1_101_1.pgm: finger (marked 11128, largest region 9868, minimum area 1500)" verdict_at)
string(FIND "${out}" " coverage 0.95, contrast 18.5, orientation certainty 0.84, ridge period 10.7 px, centre offset 0.04 (x -0.03, y -0.01)\n" quality_at)
string(REGEX MATCHALL "\n" newlines "${out}")
list(LENGTH newlines out_lines)
expect("the readable file gave:\n${out}" verdict_at EQUAL 0 AND quality_at GREATER 0 AND out_lines EQUAL 1)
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
foreach(word --tsv --overlay min_area PGM PNG coverage contrast certainty ridge_period centre_offset)
  string(FIND "${out}" "${word}" at)
  expect("--help does not mention ${word}" NOT at EQUAL -1)
endforeach()
execute_process(COMMAND ${DETECT} --overlay ${WORK}/x.png a.pgm b.pgm RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
expect("--overlay with two files exited ${status}" status EQUAL 2)

# What is no regular image file - a folder, a device, a file over the size
# limit - is refused with one line naming it and the reason, and the files
# after it are still analysed.
file(MAKE_DIRECTORY ${WORK}/folder.pgm)
file(WRITE ${WORK}/big.pgm "P5\n")
execute_process(COMMAND truncate -s 67108865 ${WORK}/big.pgm RESULT_VARIABLE truncated)
# Windows (under EMULATOR) has no device file to name here.
set(device /dev/zero)
set(device_error "olm-detect: error: /dev/zero: is not a regular file\n")
if(EMULATOR)
  set(device)
  set(device_error)
endif()
execute_process(
  COMMAND ${DETECT} ${WORK}/folder.pgm ${device} ${WORK}/big.pgm ${DATA}/fvc2000_db1_101_1.pgm
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect("refused inputs gave status ${status}" status EQUAL 1)
expect("the good file after them gave:\n${out}" out MATCHES "fvc2000_db1_101_1.pgm: finger")
set(expected_errors
  "olm-detect: error: ${WORK}/folder.pgm: is a folder, not an image file\n"
  "${device_error}")
if(truncated EQUAL 0)
  list(APPEND expected_errors
    "olm-detect: error: ${WORK}/big.pgm: larger than the largest image file accepted (at most 64 MiB and 8192 x 8192 pixels)\n")
endif()
string(CONCAT expected_errors ${expected_errors})
expect("refused inputs said:\n${err}\nexpected:\n${expected_errors}" err STREQUAL expected_errors)

# --json: valid JSON on every line, also for a file name that is not UTF-8,
# with a start record, an error record per refused file and a done record.
# Windows keeps file names in UTF-16 and has no such names: not run there.
if(NOT EMULATOR)
string(ASCII 233 e_acute_latin1)
set(latin1 "${WORK}/caf${e_acute_latin1}.pgm")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${DATA}/fvc2000_db2_101_1.pgm ${WORK}/cafe.pgm)
execute_process(COMMAND mv ${WORK}/cafe.pgm ${latin1})
execute_process(COMMAND ${DETECT} --json ${latin1} ${WORK}/missing.pgm
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect("--json with a missing file exited ${status}" status EQUAL 1)
string(REGEX MATCHALL "[^\n]+" records "${out}")
list(LENGTH records count)
expect("--json printed ${count} records:\n${out}" count EQUAL 4)
list(GET records 0 record0)
list(GET records 1 record1)
list(GET records 2 record2)
list(GET records 3 record3)
string(JSON event0 GET "${record0}" event)
string(JSON schema0 GET "${record0}" schema)
expect("first record: ${record0}" event0 STREQUAL "start" AND schema0 EQUAL 1)
string(JSON finger1 GET "${record1}" finger)
string(JSON width1 GET "${record1}" width)
string(JSON name1 GET "${record1}" file)
expect("analysis record: ${record1}" finger1 AND width1 EQUAL 256)
string(ASCII 239 191 189 replacement)
expect("the Latin-1 name comes out with U+FFFD: ${name1}" name1 STREQUAL "${WORK}/caf${replacement}.pgm")
string(JSON event2 GET "${record2}" event)
string(JSON message2 GET "${record2}" message)
expect("error record: ${record2}" event2 STREQUAL "error" AND message2 MATCHES "cannot open")
string(JSON analysed3 GET "${record3}" analysed)
string(JSON failed3 GET "${record3}" failed)
expect("done record: ${record3}" analysed3 EQUAL 1 AND failed3 EQUAL 1)
endif()

# The overlay is a PNG file: other names are refused before any work.
foreach(bad x.jpg x.pgm x)
  execute_process(COMMAND ${DETECT} --overlay ${WORK}/${bad} ${DATA}/fvc2000_db1_101_1.pgm
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect("--overlay ${bad} exited ${status}" status EQUAL 2)
  expect("--overlay ${bad} left a file" NOT EXISTS ${WORK}/${bad})
endforeach()

# The overlay's name must end in .png, and the message says so (not .pgm).
execute_process(COMMAND ${DETECT} --overlay ${WORK}/x.jpg ${DATA}/fvc2000_db1_101_1.pgm
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" err "${err}")
expect("--overlay x.jpg said: ${err}"
  err STREQUAL "olm-detect: error: --overlay: \"${WORK}/x.jpg\" does not end in .png (the overlay is a colour PNG picture)\n")

# --overlay - writes the PNG alone on standard output; the verdict goes to
# standard error. With --json or --tsv, which take standard output, it is refused.
execute_process(COMMAND ${DETECT} --overlay - ${DATA}/fvc2000_db1_101_1.pgm
  RESULT_VARIABLE status OUTPUT_FILE ${WORK}/stdout.png ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" err "${err}")
expect("--overlay - exited ${status}: ${err}" status EQUAL 0)
string(FIND "${err}" "${DATA}/fvc2000_db1_101_1.pgm: finger (marked 11128" verdict_at)
expect("--overlay - wrote on standard error: ${err}" verdict_at EQUAL 0)
execute_process(COMMAND ${DETECT} --tsv ${WORK}/stdout.png RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
expect("standard output of --overlay - is no PNG of the frame: ${out}${err}" status EQUAL 0 AND out MATCHES "stdout.png\t300\t300\t")
foreach(format --json --tsv)
  execute_process(COMMAND ${DETECT} --overlay - ${format} ${DATA}/fvc2000_db1_101_1.pgm
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" err "${err}")
  string(LENGTH "${out}" printed)
  expect("--overlay - ${format} exited ${status}, printed ${printed} bytes" status EQUAL 2 AND printed EQUAL 0)
  expect("--overlay - ${format} said: ${err}" err STREQUAL
    "olm-detect: error: --overlay - and ${format} would share standard output: give a file to --overlay\n")
endforeach()

# The limit is on each side: a frame of few pixels but 10000 wide is refused.
string(REPEAT "x" 1000 row)
string(REPEAT "${row}" 1000 samples)
file(WRITE ${WORK}/wide.pgm "P5\n10000 100\n255\n${samples}")
execute_process(COMMAND ${DETECT} ${WORK}/wide.pgm RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" err "${err}")
expect("a 10000 x 100 PGM exited ${status}: ${out}" status EQUAL 1)
expect("a 10000 x 100 PGM said: ${err}" err STREQUAL
  "olm-detect: error: ${WORK}/wide.pgm: unsupported PGM size 10000 x 100 (at most 64 MiB and 8192 x 8192 pixels)\n")
