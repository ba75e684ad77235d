# The brands: one row each. Everything that enumerates brands takes them from
# here: the plug-in and simulator targets, the vendor-library settings, the
# generated header olm/BrandTable.h (the host library's known brands, the
# tools' --plugin words and help, the view's "fail once" operations, the
# benchmarks and tests), the udev rules, the shell completion and the tests'
# lists of brands. See docs/adding-a-brand.md.
#
# olm_brand(<word> NAME <Name>
#           [VENDOR LINKED|LOADED] [SIMULATOR <Windows DLL base name>]
#           [DEVICE <identity> READER <name>] [PLATFORMS <system>...]
#           [OPERATIONS <operation>[=<simulated name>]...]
#           [LISTING <simulated name>] [GRABBING <simulated name>...])
#
#   <word>      the brand as a user types it (--plugin <word>), lower case
#   NAME        class and folder name: Library/Capture/Capture<Name> makes
#               OlmModule<Name>; the module's name is "<Name> "
#   VENDOR      LINKED: the plug-in links its vendor library, chosen with
#               OLM_<WORD>_VENDOR_LIBRARY (default: the simulator);
#               LOADED: it loads it at run time by the file name
#               OLM_<WORD>_VENDOR_FILE (default: the simulator's file)
#   SIMULATOR   the brand has a simulated vendor library,
#               Library/Simulator/<Name> (OlmSim<Name>), which on Windows
#               carries the vendor DLL's name given here
#   DEVICE      a device identity the simulator accepts and the plug-in serves
#   READER      the name of its reader when it is the only device attached,
#               after the module's name ("Biomini_0" for "Suprema Biomini_0")
#   PLATFORMS   the systems the plug-in is built for (CMAKE_SYSTEM_NAME);
#               default: all
#   OPERATIONS  the vendor operations the view's "fail once" offers, as the
#               page names them and, after '=', as the simulator counts them
#               when that differs
#   LISTING     the simulated operation the watch loop calls once a pass
#   GRABBING    the simulated operations the capture loop calls, one of them
#               once a pass
#
# The USB vendor ids of the udev rules are read from each plug-in's
# kSupportedDevices (Capture<Name>/<Name>CaptureModule.cpp).

set(OLM_BRANDS "")

function(olm_brand word)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;VENDOR;SIMULATOR;DEVICE;READER;LISTING"
    "PLATFORMS;OPERATIONS;GRABBING")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_NAME OR NOT word MATCHES "^[a-z][a-z0-9]*$")
    message(FATAL_ERROR "cmake/Brands.cmake: bad row for \"${word}\" ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_VENDOR AND NOT arg_VENDOR MATCHES "^(LINKED|LOADED)$")
    message(FATAL_ERROR "cmake/Brands.cmake: ${word}: VENDOR is LINKED or LOADED, not ${arg_VENDOR}")
  endif()
  set(prefix OLM_BRAND_${word})
  set(${prefix}_NAME ${arg_NAME} PARENT_SCOPE)
  set(${prefix}_VENDOR "${arg_VENDOR}" PARENT_SCOPE)
  set(${prefix}_SIMULATOR_WINDOWS "${arg_SIMULATOR}" PARENT_SCOPE)
  set(${prefix}_DEVICE "${arg_DEVICE}" PARENT_SCOPE)
  set(${prefix}_PLATFORMS "${arg_PLATFORMS}" PARENT_SCOPE)
  set(${prefix}_OPERATIONS "${arg_OPERATIONS}" PARENT_SCOPE)
  set(${prefix}_READER "${arg_READER}" PARENT_SCOPE)
  set(${prefix}_LISTING "${arg_LISTING}" PARENT_SCOPE)
  set(${prefix}_GRABBING "${arg_GRABBING}" PARENT_SCOPE)
  set(OLM_BRANDS ${OLM_BRANDS} ${word} PARENT_SCOPE)
endfunction()

# The simulated devices: Suprema takes any text, Futronic an interface 0..127,
# Nitgen a device id other than 0 (which gets no reader), SecuGen a device id.
olm_brand(suprema NAME Suprema VENDOR LINKED SIMULATOR UFScanner DEVICE SIM-0001 READER Biomini_0
  LISTING deviceCount GRABBING grabImage
  OPERATIONS grabImage copyImage imageGeometry deviceCount deviceHandle deviceIdText readParameter
    writeParameter frameDone abortCapture setDeviceCallback libraryInit libraryUninit)
olm_brand(futronic NAME Futronic VENDOR LOADED SIMULATOR ftrScanAPI DEVICE 3 READER FS_3
  LISTING ftrScanGetInterfaces GRABBING ftrScanGetImage2
  OPERATIONS ftrScanGetImage2 ftrScanGetImageSize ftrScanGetInterfaces ftrScanOpenDeviceOnInterface
    ftrScanGetSerialNumber ftrScanSetOptions ftrScanCloseDevice)
olm_brand(nitgen NAME Nitgen VENDOR LINKED SIMULATOR NBioBSP DEVICE 1 READER NTG_1
  LISTING NBioAPI_EnumerateDeviceEx GRABBING NBioAPI_CheckFinger NBioAPI_Capture
  OPERATIONS NBioAPI_Capture NBioAPI_CheckFinger NBioAPI_EnumerateDeviceEx NBioAPI_OpenDevice
    NBioAPI_GetDeviceInfo NBioAPI_CloseDevice NBioAPI_Init NBioAPI_Terminate)
# The SecuGen object's operations are counted by their position in its table.
olm_brand(secugen NAME Secugen VENDOR LINKED SIMULATOR sgfplib DEVICE 2 READER SCG_2
  LISTING op5 GRABBING op12
  OPERATIONS destroy=op0 setDeviceKind=op2 initialise=op3 listDevices=op5 openDevice=op6 closeDevice=op7
    getDeviceRecord=op8 grabImage=op12 CreateSGFPMObject)
# libfprint's readers, through a helper program; tested on recorded USB sessions.
olm_brand(fprint NAME Fprint PLATFORMS Linux)

# Derived lists:
#   OLM_SIMULATED_BRANDS  the words of the brands with a simulator
#   OLM_BUILT_BRANDS      the words of the brands built for this system
set(OLM_SIMULATED_BRANDS "")
set(OLM_BUILT_BRANDS "")
foreach(word IN LISTS OLM_BRANDS)
  if(OLM_BRAND_${word}_SIMULATOR_WINDOWS)
    list(APPEND OLM_SIMULATED_BRANDS ${word})
  endif()
  if(NOT OLM_BRAND_${word}_PLATFORMS OR CMAKE_SYSTEM_NAME IN_LIST OLM_BRAND_${word}_PLATFORMS)
    list(APPEND OLM_BUILT_BRANDS ${word})
  endif()
endforeach()

# The USB vendor ids each plug-in serves, for the udev rules: read from the
# kSupportedDevices list of Capture<Name>/<Name>CaptureModule.cpp, lower case.
# Empty for a brand without such a list (fprint's come from libfprint, whose
# package brings its own rules).
#   OLM_BRAND_<word>_USB_VENDORS   OLM_USB_VENDORS (all, in table order)
set(OLM_USB_VENDORS "")
foreach(word IN LISTS OLM_BRANDS)
  set(Name ${OLM_BRAND_${word}_NAME})
  set(source ${CMAKE_CURRENT_LIST_DIR}/../Library/Capture/Capture${Name}/${Name}CaptureModule.cpp)
  set(vendors "")
  if(EXISTS ${source})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    if(text MATCHES "kSupportedDevices\\[\\] = {([^;]*)};")
      string(REGEX MATCHALL "{0x[0-9A-Fa-f]+," pairs "${CMAKE_MATCH_1}")
      foreach(pair IN LISTS pairs)
        string(REGEX REPLACE "^{0x([0-9A-Fa-f]+),$" "\\1" vendor "${pair}")
        string(TOLOWER "${vendor}" vendor)
        if(NOT vendor IN_LIST vendors)
          list(APPEND vendors ${vendor})
        endif()
      endforeach()
    endif()
  endif()
  set(OLM_BRAND_${word}_USB_VENDORS "${vendors}")
  list(APPEND OLM_USB_VENDORS ${vendors})
endforeach()

# The brand words as help texts list them: "suprema, futronic, ... or fprint",
# only those whose plug-in this system builds.
set(OLM_BRAND_WORDS_TEXT "${OLM_BUILT_BRANDS}")
list(POP_BACK OLM_BRAND_WORDS_TEXT olm_last_word)
string(REPLACE ";" ", " OLM_BRAND_WORDS_TEXT "${OLM_BRAND_WORDS_TEXT}")
set(OLM_BRAND_WORDS_TEXT "${OLM_BRAND_WORDS_TEXT} or ${olm_last_word}")

# The vendor-library setting of each brand that has one, with the simulator as
# its default. Without simulators each must name a real library.
foreach(word IN LISTS OLM_BRANDS)
  string(TOUPPER ${word} WORD)
  set(Name ${OLM_BRAND_${word}_NAME})
  if(OLM_BRAND_${word}_VENDOR STREQUAL "LINKED")
    set(OLM_BRAND_${word}_SETTING OLM_${WORD}_VENDOR_LIBRARY)
    set(OLM_${WORD}_VENDOR_LIBRARY "OlmSim${Name}" CACHE STRING "Library the ${Name} plug-in links")
    set(simulated "^OlmSim")
    set(what "the vendor library to link (a path to the .so, or its name)")
  elseif(OLM_BRAND_${word}_VENDOR STREQUAL "LOADED")
    set(OLM_BRAND_${word}_SETTING OLM_${WORD}_VENDOR_FILE)
    if(WIN32)
      set(file "${OLM_BRAND_${word}_SIMULATOR_WINDOWS}.dll")
    else()
      set(file "libOlmSim${Name}.so")
    endif()
    set(OLM_${WORD}_VENDOR_FILE "${file}" CACHE STRING "File the ${Name} plug-in loads from its own folder")
    set(simulated "^libOlmSim")
    set(what "the file name of the ${Name} vendor library")
  else()
    set(OLM_BRAND_${word}_SETTING "")
    continue()
  endif()
  set(setting ${OLM_BRAND_${word}_SETTING})
  if(NOT OLM_BUILD_SIMULATORS AND ${setting} MATCHES "${simulated}")
    message(FATAL_ERROR "OLM_BUILD_SIMULATORS is OFF: set ${setting} to ${what}, see README \"Using real readers\"")
  endif()
endforeach()

# olm_brand_folders(<var>): the folders named after a brand built for this
# system (<Name>) that exist below the current source folder, in table
# order: a brand's own tests or benchmarks.
function(olm_brand_folders var)
  set(folders "")
  foreach(word IN LISTS OLM_BUILT_BRANDS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${OLM_BRAND_${word}_NAME}/CMakeLists.txt)
      list(APPEND folders ${OLM_BRAND_${word}_NAME})
    endif()
  endforeach()
  set(${var} ${folders} PARENT_SCOPE)
endfunction()

# The header for C++ code that lists brands: olm/BrandTable.h in the build
# tree, through the interface target olm_brand_table.
function(olm_write_brand_table output)
  set(rows "")
  set(operations "")
  foreach(word IN LISTS OLM_BRANDS)
    set(Name ${OLM_BRAND_${word}_NAME})
    set(windows "${OLM_BRAND_${word}_SIMULATOR_WINDOWS}")
    set(simulator "")
    if(windows)
      set(simulator "OlmSim${Name}")
    endif()
    set(loaded "")
    if(OLM_BRAND_${word}_VENDOR STREQUAL "LOADED")
      string(TOUPPER ${word} WORD)
      set(loaded "${OLM_${WORD}_VENDOR_FILE}")
    endif()
    set(list "")
    foreach(operation IN LISTS OLM_BRAND_${word}_OPERATIONS)
      if(operation MATCHES "^([^=]+)=(.+)$")
        string(APPEND list "{\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"}, ")
      else()
        string(APPEND list "{\"${operation}\", \"${operation}\"}, ")
      endif()
    endforeach()
    string(APPEND operations "inline constexpr Operation k${Name}Operations[] = {${list}{nullptr, nullptr}};\n")
    set(grabbing "")
    foreach(operation IN LISTS OLM_BRAND_${word}_GRABBING)
      string(APPEND grabbing "\"${operation}\", ")
    endforeach()
    string(APPEND operations "inline constexpr const char* k${Name}Grabbing[] = {${grabbing}nullptr};\n")
    string(APPEND rows "    {\"${word}\", \"${Name}\", \"OlmModule${Name}\", \"${simulator}\", \"${windows}\", "
      "\"${OLM_BRAND_${word}_DEVICE}\", \"${OLM_BRAND_${word}_READER}\", \"${OLM_BRAND_${word}_SETTING}\", "
      "\"${loaded}\", k${Name}Operations, \"${OLM_BRAND_${word}_LISTING}\", k${Name}Grabbing},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT "// Generated by CMake from cmake/Brands.cmake: the brands, in the table's order.
#ifndef OLM_BRAND_TABLE_H
#define OLM_BRAND_TABLE_H

#include <cstddef>

// The brand words for help texts: \"suprema, futronic, ... or fprint\".
#define OLM_BRAND_WORDS \"${OLM_BRAND_WORDS_TEXT}\"

namespace olm::brands {

// A vendor operation as the view offers it and as the simulator counts it.
struct Operation {
    const char* name;
    const char* simulated;
};

${operations}
struct Brand {
    const char* word;             // as a user types it: \"futronic\"
    const char* name;             // class and folder name: \"Futronic\"; the module's name is name + ' '
    const char* plugin;           // the plug-in's base name: \"OlmModuleFutronic\"
    const char* simulator;        // the simulator's base name, or empty for a brand without one
    const char* simulatorWindows; // the simulator's base name on Windows (the vendor DLL's)
    const char* device;           // a device identity the simulator accepts and the plug-in serves
    const char* reader;           // its reader's name, after the module's, when it is the only device
    const char* vendorSetting;    // the CMake setting that binds the vendor library, or empty
    const char* vendorFile;       // the file a plug-in that loads its library at run time loads, or empty
    const Operation* operations;  // what the view's \"fail once\" offers; ends with a null name
    const char* listing;          // the simulated operation a watch pass calls, or empty
    const char* const* grabbing;  // the simulated operations a capture pass calls; ends with null
};

inline constexpr Brand kBrands[] = {
${rows}};
inline constexpr std::size_t kBrandCount = sizeof kBrands / sizeof kBrands[0];

}  // namespace olm::brands

#endif
")
endfunction()

set(OLM_BRAND_TABLE_DIR ${CMAKE_BINARY_DIR}/generated/brands)
olm_write_brand_table(${OLM_BRAND_TABLE_DIR}/olm/BrandTable.h)
# For scripts: the words of the brands with simulators, one a line.
string(REPLACE ";" "\n" olm_simulated_lines "${OLM_SIMULATED_BRANDS}")
file(CONFIGURE OUTPUT ${OLM_BRAND_TABLE_DIR}/simulated-brands CONTENT "${olm_simulated_lines}\n")
add_library(olm_brand_table INTERFACE)
target_include_directories(olm_brand_table INTERFACE $<BUILD_INTERFACE:${OLM_BRAND_TABLE_DIR}>)
