# Cross-building for Windows x64 with MinGW-w64 (Debian's g++-mingw-w64-x86-64,
# POSIX-threads variant). Programs and tests run through Wine
# (cmake/Windows.cmake); OLM_WINE names another launcher if needed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OLM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OLM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OLM_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${OLM_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${OLM_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${OLM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every DLL and EXE carries its own copy of the compiler's run-time
# libraries (libgcc, libstdc++, winpthreads), so that it needs nothing but
# Windows system DLLs and, for a plug-in, its vendor DLL. A DLL exports none
# of what it links statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
