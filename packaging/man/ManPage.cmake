# Writes a program's manual page from its own help, so that the page holds
# every command and option the program has and cannot fall behind it.
#
# cmake -DPROGRAM=<built program> -DNAME=<olm-capture> -DSUMMARY=<one line>
#       -DVERSION=<0.1.0> -DEXTRA=<roff file> -DOUTPUT=<page.1.gz> -P ManPage.cmake
#
# The help texts follow one layout: "Usage:" lines, paragraphs, blocks headed
# by a line ending in ":" ("Options:", "Commands:") whose entries are the
# indented lines beginning with the option or command, and an "Exit status:"
# paragraph. A program whose help lists commands gets a COMMANDS section with
# each command's own help ("PROGRAM help COMMAND"). EXTRA holds the sections
# no help text carries (ENVIRONMENT, FILES, SEE ALSO), written in roff.
cmake_minimum_required(VERSION 3.25)

# The program's help for the given arguments, in ${help}.
function(help_of)
  execute_process(COMMAND ${PROGRAM} ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0 OR text STREQUAL "")
    string(REPLACE ";" " " arguments "${ARGN}")
    message(FATAL_ERROR "${PROGRAM} ${arguments} gave no help (${result}): ${error}")
  endif()
  set(help "${text}" PARENT_SCOPE)
endfunction()

# Text made safe for roff: backslashes shown as such, every '-' a minus (so
# that options copy from the page as typed), no line read as a request.
function(roff_text text outVar)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${outVar} "${text}" PARENT_SCOPE)
endfunction()

# CMake lists split at ';' and keep what lies between '[' and ']' together:
# in the text these three are stood in for by the control characters 1 to 3,
# and put back by stand_ins(<text> <var> RESTORE).
function(stand_ins text outVar)
  set(specials ";[]")
  foreach(index RANGE 2)
    string(SUBSTRING "${specials}" ${index} 1 special)
    math(EXPR code "${index} + 1")
    string(ASCII ${code} substitute)
    if(ARGV2 STREQUAL "RESTORE")
      string(REPLACE "${substitute}" "${special}" text "${text}")
    else()
      string(REPLACE "${special}" "${substitute}" text "${text}")
    endif()
  endforeach()
  set(${outVar} "${text}" PARENT_SCOPE)
endfunction()

# The lines of a text as a list, with the stand-ins.
function(lines_of text outVar)
  stand_ins("${text}" text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${outVar} "${lines}" PARENT_SCOPE)
endfunction()

# Turns one help text into roff. Sets ${usage} (the "Usage:" lines, roff),
# ${body} (everything else but the exit status) and ${exit_status}.
# The entries of a "Commands:" block are also left, as names, in ${commands}.
function(help_to_roff text)
  lines_of("${text}" lines)
  set(usage "")
  set(body "")
  set(exit_status "")
  set(commands "")
  set(state start)   # start, usage, paragraph, exit, list, block
  set(list_name "")
  foreach(line IN LISTS lines)
    roff_text("${line}" r)
    if(state STREQUAL "block" AND NOT line MATCHES "^ ")
      string(APPEND body ".fi\n.RE\n")
      set(state start)
    endif()
    if(line STREQUAL "")
      set(state start)
    elseif(line MATCHES "^Usage: (.*)$")
      roff_text("${CMAKE_MATCH_1}" r)
      string(APPEND usage "${r}\n")
      set(state usage)
    elseif(state STREQUAL "usage" AND line MATCHES "^ +(.*)$")
      roff_text("${CMAKE_MATCH_1}" r)
      string(APPEND usage "    ${r}\n")
    elseif(line MATCHES "^Exit status: (.*)$")
      roff_text("${CMAKE_MATCH_1}" r)
      string(APPEND exit_status "${r}\n")
      set(state exit)
    elseif(state STREQUAL "exit" AND NOT line MATCHES "^ ")
      string(APPEND exit_status "${r}\n")
    elseif(line MATCHES "^(Options|Commands):$")
      set(list_name ${CMAKE_MATCH_1})
      string(APPEND body ".SS ${list_name}\n")
      set(state list)
    elseif(state STREQUAL "list" AND line MATCHES "^  ([^ ].*)$")
      # An entry: an option with its value's name, or a command with its
      # arguments and two blanks or more, then what it does.
      set(entry "${CMAKE_MATCH_1}")
      set(what "")
      if(list_name STREQUAL "Options"
         AND entry MATCHES "^((-[A-Za-z0-9], )?--?[A-Za-z0-9][A-Za-z0-9-]*( [A-Z][A-Z0-9_.]*)?) +([^ ].*)$")
        set(tag "${CMAKE_MATCH_1}")
        set(what "${CMAKE_MATCH_4}")
      elseif(entry MATCHES "^(.*[^ ])  +([^ ].*)$")
        set(tag "${CMAKE_MATCH_1}")
        set(what "${CMAKE_MATCH_2}")
      else()
        set(tag "${entry}")
      endif()
      if(list_name STREQUAL "Commands" AND tag MATCHES "^([a-z]+)")
        list(APPEND commands ${CMAKE_MATCH_1})
      endif()
      roff_text("${tag}" tag)
      roff_text("${what}" what)
      string(APPEND body ".TP\n.B ${tag}\n${what}\n")
    elseif(state STREQUAL "list" AND line MATCHES "^   +(.*)$")
      roff_text("${CMAKE_MATCH_1}" r)
      string(APPEND body "${r}\n")
    elseif(line MATCHES "^  ?(.*)$")
      # Other indented lines are shown as they are, indented by the page.
      roff_text("${CMAKE_MATCH_1}" r)
      if(NOT state STREQUAL "block")
        string(APPEND body ".PP\n.RS 4\n.nf\n")
        set(state block)
      endif()
      string(APPEND body "${r}\n")
    else()
      if(NOT state STREQUAL "paragraph")
        string(APPEND body ".PP\n")
        set(state paragraph)
      endif()
      string(APPEND body "${r}\n")
    endif()
  endforeach()
  if(state STREQUAL "block")
    string(APPEND body ".fi\n.RE\n")
  endif()
  foreach(name usage body exit_status)
    stand_ins("${${name}}" ${name} RESTORE)
    set(${name} "${${name}}" PARENT_SCOPE)
  endforeach()
  set(commands "${commands}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" title)
roff_text("${SUMMARY}" summary)
set(page ".\\\" Written by ManPage.cmake from ${NAME} --help; edit the help, not this page.\n")
string(APPEND page ".TH ${title} 1 \"\" \"OlmCapture ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n")

help_of(--help)
help_to_roff("${help}")
set(synopsis "${usage}")
# The program's own options are a section of the page.
string(REPLACE ".SS Options\n" ".SH OPTIONS\n" description "${body}")
set(status "${exit_status}")
set(command_pages "")
foreach(command IN LISTS commands)
  help_of(help ${command})
  help_to_roff("${help}")
  string(APPEND synopsis "${usage}")
  string(APPEND command_pages ".SS ${NAME} ${command}\n.nf\n${usage}.fi\n")
  # The command's own lists become bold paragraphs under its heading.
  string(REGEX REPLACE "\\.SS ([A-Za-z]+)\n" ".PP\n\\\\fI\\1:\\\\fP\n" body "${body}")
  string(APPEND command_pages "${body}")
  if(NOT exit_status STREQUAL "")
    string(APPEND command_pages ".PP\nExit status: ${exit_status}")
  endif()
endforeach()
string(APPEND page ".SH SYNOPSIS\n.nf\n${synopsis}.fi\n")
string(APPEND page ".SH DESCRIPTION\n${description}")
if(NOT command_pages STREQUAL "")
  string(APPEND page ".SH COMMANDS\n${command_pages}")
endif()
if(NOT status STREQUAL "")
  string(APPEND page ".SH EXIT STATUS\n${status}")
endif()
if(EXTRA)
  file(READ ${EXTRA} extra)
  string(APPEND page "${extra}")
endif()

# Compressed as Debian ships manual pages, without a time stamp.
get_filename_component(plain ${OUTPUT} NAME_WLE)
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(WRITE ${folder}/${plain} "${page}")
execute_process(COMMAND gzip -n -9 -f ${folder}/${plain} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${folder}/${plain}")
endif()
