# Every relative link of our Markdown documents leads to a file that exists,
# and a link to a heading (file.md#heading) to a heading of that file, as a
# Markdown viewer names it. Links to web addresses are not followed.
#
#   cmake -DROOT=<folder> -DFILES=<file or glob, relative to ROOT>;... -P DocLinks.cmake
#
# Or include() it and call olm_check_doc_links(<folder> <file or glob>...),
# as the install test does on the installed documents.

# The anchor a viewer gives a heading: lower case, punctuation dropped
# except '-' and '_', blanks turned into '-'.
function(olm_heading_anchor heading out)
  string(TOLOWER "${heading}" anchor)
  string(REGEX REPLACE "[^a-z0-9 _-]" "" anchor "${anchor}")
  string(REPLACE " " "-" anchor "${anchor}")
  set(${out} "${anchor}" PARENT_SCOPE)
endfunction()

# The anchors of the headings of a Markdown file, into out.
function(olm_file_anchors file out)
  file(READ "${file}" text)
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "```[^`]*```" "" text "${text}")
  string(REGEX MATCHALL "(^|\n)#+ [^\n]*" headings "${text}")
  set(anchors "")
  foreach(heading IN LISTS headings)
    string(REGEX REPLACE "^\n?#+ " "" heading "${heading}")
    olm_heading_anchor("${heading}" anchor)
    list(APPEND anchors "${anchor}")
  endforeach()
  set(${out} "${anchors}" PARENT_SCOPE)
endfunction()

function(olm_check_doc_links root)
  set(files "")
  foreach(pattern IN LISTS ARGN)
    file(GLOB matched RELATIVE "${root}" "${root}/${pattern}")
    if(NOT matched)
      message(FATAL_ERROR "no document matches ${root}/${pattern}")
    endif()
    list(APPEND files ${matched})
  endforeach()
  set(broken "")
  foreach(document IN LISTS files)
    get_filename_component(folder "${root}/${document}" DIRECTORY)
    file(READ "${root}/${document}" text)
    string(REPLACE ";" "," text "${text}")
    # Code blocks show commands and code, not links.
    string(REGEX REPLACE "```[^`]*```" "" text "${text}")
    # Brackets would nest in a CMake list: each target is taken out bare.
    string(REGEX REPLACE "\\]\\(([^) ]+)\\)" "<link \\1>" text "${text}")
    string(REGEX MATCHALL "<link [^>]+>" links "${text}")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^<link (.*)>$" "\\1" target "${link}")
      set(link "(${target})")
      if(target MATCHES "^[a-z]+:")
        continue()
      endif()
      set(anchor "")
      if(target MATCHES "^([^#]*)#(.*)$")
        set(target "${CMAKE_MATCH_1}")
        set(anchor "${CMAKE_MATCH_2}")
      endif()
      if(target STREQUAL "")
        set(target "${document}")
        set(path "${root}/${document}")
      else()
        get_filename_component(path "${folder}/${target}" ABSOLUTE)
      endif()
      if(NOT EXISTS "${path}")
        list(APPEND broken "${document}: ${link} leads to no file")
      elseif(NOT anchor STREQUAL "")
        olm_file_anchors("${path}" anchors)
        list(FIND anchors "${anchor}" found)
        if(found LESS 0)
          list(APPEND broken "${document}: ${link} leads to no heading of ${target}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(broken)
    list(JOIN broken "\n  " report)
    message(FATAL_ERROR "broken links:\n  ${report}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  olm_check_doc_links("${ROOT}" ${FILES})
endif()
