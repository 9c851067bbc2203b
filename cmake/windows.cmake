# Cross build: vesperline_32.dll, its import library, the fake emulator
# services and the Windows tests, which CTest runs under Wine.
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
    src/instance/resolve.cpp
    src/instance/stamp.cpp
    src/instance/connect.cpp
    src/ops/capture.cpp
    src/ops/display.cpp
    src/ops/input.cpp
)

add_library(vesperline_core STATIC ${PORTABLE_SOURCES} ${WINDOWS_SOURCES})
target_include_directories(vesperline_core PUBLIC src include)
target_compile_definitions(vesperline_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(vesperline_core PUBLIC rpcrt4)

add_library(vesperline SHARED src/api/exports.cpp src/vesperline.def)
target_link_libraries(vesperline PRIVATE vesperline_core)
set_target_properties(vesperline PROPERTIES OUTPUT_NAME vesperline_32 PREFIX "" IMPORT_PREFIX "lib"
                      IMPORT_SUFFIX ".dll.a")
target_link_options(vesperline PRIVATE -Wl,--kill-at -s)

add_subdirectory(fake)
add_subdirectory(tests/wine)
add_subdirectory(bench)
add_subdirectory(tools/common)
add_subdirectory(tools/sim)
add_subdirectory(tools/cli)
add_subdirectory(tests/soak)
