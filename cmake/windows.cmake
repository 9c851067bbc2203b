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

set(WINDOWS_SOURCES
    src/platform/os.cpp
    src/platform/print.cpp
    src/rpc/guard.cpp
    src/rpc/rpc_message.cpp
    src/rpc/transport.cpp
    src/connection/release.cpp
    src/connection/frame_lock_section.cpp
    src/connection/worker_thread.cpp
    src/instance/resolve.cpp
    src/instance/stamp.cpp
    src/instance/connect.cpp
    src/ops/capture.cpp
    src/ops/display.cpp
    src/ops/input.cpp
)

add_library(vesperline_core STATIC ${WINDOWS_SOURCES})
target_include_directories(vesperline_core PUBLIC src include)
target_compile_definitions(vesperline_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(vesperline_core PUBLIC vesperline_portable rpcrt4)

# The exports, compiled once: linked into the DLL, and statically into the
# library tests and the bench.
add_library(vesperline_exports OBJECT src/api/exports.cpp)
target_link_libraries(vesperline_exports PUBLIC vesperline_core)

add_library(vesperline SHARED src/vesperline.def)
target_link_libraries(vesperline PRIVATE vesperline_exports)
target_include_directories(vesperline PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
set_target_properties(vesperline PROPERTIES OUTPUT_NAME vesperline_${VESPERLINE_BITS} PREFIX "" IMPORT_PREFIX "lib"
                      IMPORT_SUFFIX ".dll.a" LINKER_LANGUAGE CXX)
target_link_options(vesperline PRIVATE -s)
if(VESPERLINE_BITS EQUAL 32)
    # x64 has one calling convention and decorates nothing.
    target_link_options(vesperline PRIVATE -Wl,--kill-at)
endif()

# The stb headers, for the tools and their tests.
find_path(STB_INCLUDE_DIR stb_image_write.h PATHS /usr/include/stb NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(stb INTERFACE)
target_include_directories(stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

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
