# Cross build: vesperline_32.dll or vesperline_64.dll (by the toolchain's
# pointer size), its import libraries, the fake emulator services, the tools
# and the Windows tests, which CTest runs under Wine.
math(EXPR VESPERLINE_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(VESPERLINE_DLL_NAME vesperline_${VESPERLINE_BITS}.dll)
# The name a program of this build loads the DLL by.
add_compile_definitions(VESPERLINE_DLL_NAME="${VESPERLINE_DLL_NAME}")

enable_language(RC)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
add_compile_options(-Wall -Wextra -Wno-cast-function-type)
# The compiler's own runtime libraries are linked in, so the DLL and every
# program need only system DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

add_subdirectory(src)

# stb_image, with which the tests read the tools' PNG files.
find_path(STB_INCLUDE_DIR stb_image.h PATHS /usr/include/stb NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(stb INTERFACE)
target_include_directories(stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

# zlib for vexa's PNG files, from Debian's mingw-w64 package
# (libz-mingw-w64-dev), linked statically.
find_library(ZLIB_STATIC_LIBRARY NAMES libz.a REQUIRED)
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
add_library(zlib_static INTERFACE)
target_include_directories(zlib_static SYSTEM INTERFACE ${ZLIB_INCLUDE_DIR})
target_link_libraries(zlib_static INTERFACE ${ZLIB_STATIC_LIBRARY})

# libjpeg-turbo's TurboJPEG and zstd for vexa, static, which Debian has no
# mingw-w64 package of: tools/build-third-party.sh makes them from Debian's
# sources into a folder per toolchain, by default the one that the Makefile
# gives it, third-party/TRIPLET beside this build folder.
get_filename_component(third_party ${CMAKE_BINARY_DIR}/../third-party/${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32 ABSOLUTE)
set(VESPERLINE_THIRD_PARTY ${third_party} CACHE PATH "libjpeg-turbo and zstd made by tools/build-third-party.sh")
foreach(library turbojpeg zstd)
    set(file ${VESPERLINE_THIRD_PARTY}/lib/lib${library}.a)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${file} is missing: tools/build-third-party.sh makes it (make win32 and make win64 "
                            "run it)")
    endif()
    add_library(${library}_static STATIC IMPORTED)
    set_target_properties(${library}_static PROPERTIES IMPORTED_LOCATION ${file} INTERFACE_INCLUDE_DIRECTORIES
                                                       ${VESPERLINE_THIRD_PARTY}/include)
endforeach()

include(cmake/version.cmake)

add_subdirectory(fake)
add_subdirectory(tools/common)
add_subdirectory(tools/sim)
add_subdirectory(tools/cli)
add_subdirectory(tests/wine)
add_subdirectory(bench)
add_subdirectory(tests/soak)

vesperline_version_resource(vesperline "vesperline: emulator instances driven from a ${VESPERLINE_BITS}-bit process")
vesperline_version_resource(vexa "vexa: the command line over vesperline (${VESPERLINE_BITS}-bit)")
vesperline_version_resource(vexa-sim "vexa-sim: a simulated emulator for vesperline (${VESPERLINE_BITS}-bit)")

include(cmake/package.cmake)
