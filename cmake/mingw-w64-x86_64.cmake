# Cross-build for 64-bit Windows with Debian's MinGW-w64 compilers. The posix thread model gives
# std::thread, std::mutex and std::condition_variable; the win32 model has none of them in g++ 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DROVARA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DROVARA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DROVARA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DROVARA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${DROVARA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DROVARA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${DROVARA_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${DROVARA_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Only the MinGW sysroot is searched for libraries and packages; headers of the build machine
# come in solely through the folder of header-only libraries (cmake/WindowsDeps.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${DROVARA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through Wine. Debian's wine64 package keeps its loader in /usr/lib/wine (the
# /usr/bin wrappers come with the "wine" package).
find_program(DROVARA_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR "${DROVARA_WINE64}" CACHE STRING "")
