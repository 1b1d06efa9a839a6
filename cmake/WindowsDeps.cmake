# Dependencies of the Windows cross-build, as targets with the names the Linux build finds:
# - header-only libraries from the build machine's Debian headers, through a folder that holds
#   links to exactly those libraries (never the whole /usr/include);
# - libgcrypt and libgpg-error from Debian's MinGW packages;
# - GoogleTest from /usr/src/googletest, GLFW and Dear ImGui from their Debian source packages
#   (scripts/install-deps.sh unpacks them into build/third_party), compiled with the cross compiler.

set(DROVARA_HOST_INCLUDE "/usr/include" CACHE PATH "Where the Debian headers of the header-only libraries are")
set(DROVARA_THIRD_PARTY "${PROJECT_SOURCE_DIR}/build/third_party" CACHE PATH "Unpacked GLFW and ImGui sources")

set(header_dir "${CMAKE_BINARY_DIR}/header-only")
file(MAKE_DIRECTORY "${header_dir}")
foreach(lib nlohmann fmt spdlog CLI boost rapidjson)
  if(NOT EXISTS "${DROVARA_HOST_INCLUDE}/${lib}")
    message(FATAL_ERROR "${DROVARA_HOST_INCLUDE}/${lib} is missing: run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS "${header_dir}/${lib}")
    file(CREATE_LINK "${DROVARA_HOST_INCLUDE}/${lib}" "${header_dir}/${lib}" SYMBOLIC)
  endif()
endforeach()

# Windows 10 is the oldest system the games run on.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# g++ 12 when optimising reports overlapping, oversized or out-of-bounds copies inside libstdc++'s
# own std::string code that cannot happen (GCC bugs 105329, 105651, 105545); they say nothing
# about our code, and the Linux builds keep these warnings.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
                    $<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds>)
# The same compiler, inlining across a batch of files, reports the empty alternatives of a
# std::variant as maybe used uninitialized when the vector holding it grows.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
# -O2 rather than CMake's -O3: as fast for this code, and the cross-build is the slower leg of CI.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
# One self-contained file per program and for the plug-in: the game loads tarvossa.dll with no
# MinGW runtime beside it.
add_link_options(-static)

function(drovara_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE "${header_dir}")
endfunction()

drovara_header_target(nlohmann_json::nlohmann_json)
drovara_header_target(fmt::fmt)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
# The Windows build uses fmt header-only everywhere; the plug-in names that form explicitly.
drovara_header_target(fmt::fmt-header-only)
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY)
drovara_header_target(spdlog::spdlog)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
drovara_header_target(CLI11::CLI11)
drovara_header_target(RapidJSON::RapidJSON)
drovara_header_target(Boost::headers)
target_compile_definitions(Boost::headers INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

find_library(DROVARA_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
find_library(DROVARA_GPG_ERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
find_path(DROVARA_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(PkgConfig::GCRYPT INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::GCRYPT SYSTEM INTERFACE "${DROVARA_GCRYPT_INCLUDE}")
target_link_libraries(PkgConfig::GCRYPT INTERFACE "${DROVARA_GCRYPT_LIB}" "${DROVARA_GPG_ERROR_LIB}" ws2_32)

# GLFW: the library only, static.
set(glfw_src "${DROVARA_THIRD_PARTY}/glfw3")
if(NOT EXISTS "${glfw_src}/CMakeLists.txt")
  message(FATAL_ERROR "GLFW sources missing in ${glfw_src}: run scripts/install-deps.sh")
endif()
set(GLFW_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GLFW_BUILD_DOCS OFF CACHE BOOL "" FORCE)
set(GLFW_INSTALL OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("${glfw_src}" "${CMAKE_BINARY_DIR}/third_party/glfw" EXCLUDE_FROM_ALL SYSTEM)
target_compile_options(glfw PRIVATE -w)
# Third-party sources are compiled as their authors build them, one file at a time.
set_target_properties(glfw PROPERTIES UNITY_BUILD OFF)
add_library(PkgConfig::GLFW INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::GLFW INTERFACE glfw)

# Dear ImGui with its GLFW and OpenGL 3 back ends, for the control center.
set(imgui_src "${DROVARA_THIRD_PARTY}/imgui")
if(NOT EXISTS "${imgui_src}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui sources missing in ${imgui_src}: run scripts/install-deps.sh")
endif()
add_library(drovara_imgui STATIC
            "${imgui_src}/imgui.cpp" "${imgui_src}/imgui_draw.cpp" "${imgui_src}/imgui_tables.cpp"
            "${imgui_src}/imgui_widgets.cpp" "${imgui_src}/backends/imgui_impl_glfw.cpp"
            "${imgui_src}/backends/imgui_impl_opengl3.cpp")
target_include_directories(drovara_imgui SYSTEM PUBLIC "${imgui_src}" "${imgui_src}/backends")
target_compile_options(drovara_imgui PRIVATE -w)
target_link_libraries(drovara_imgui PUBLIC glfw opengl32)
set_target_properties(drovara_imgui PROPERTIES UNITY_BUILD OFF)

if(DROVARA_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
