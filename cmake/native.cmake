# Native Linux build of the platform-free code, unit-tested under
# AddressSanitizer and UBSan.
option(VESPERLINE_TSAN "Build the registry's tests under ThreadSanitizer instead" OFF)
if(VESPERLINE_TSAN)
    include(cmake/tsan.cmake)
    return()
endif()
option(VESPERLINE_SANITIZE "Build with AddressSanitizer and UBSan" ON)
if(VESPERLINE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(-Wall -Wextra)

add_subdirectory(src)

add_subdirectory(${GOOGLETEST_DIR} googletest EXCLUDE_FROM_ALL)

file(GLOB NATIVE_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/native/*_test.cpp)
add_executable(native_tests ${NATIVE_TESTS})
# vexa view's mapping from window to frame pixels, vexa play's scripts, what
# vexa-sim holds down and vexa serve's lanes of workers are platform-free.
target_sources(native_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/cli/view/view_layout.cpp
                                    ${PROJECT_SOURCE_DIR}/tools/cli/script/script.cpp
                                    ${PROJECT_SOURCE_DIR}/tools/sim/held_down.cpp
                                    ${PROJECT_SOURCE_DIR}/tools/cli/serve/lanes.cpp)
target_link_libraries(native_tests vesperline_portable tool_command_lines GTest::gtest_main)
# The C++ header's tests need the public headers, whose cdecl means nothing here.
target_include_directories(native_tests PRIVATE tests/common include tools/cli/view tools/cli/script tools/cli/serve tools/sim)
target_compile_definitions(native_tests PRIVATE __cdecl=)
target_compile_options(native_tests PRIVATE -Wno-unused-parameter)
add_test(NAME native_tests COMMAND native_tests)
set_tests_properties(native_tests PROPERTIES TIMEOUT 300)

# Each part of the C++ header and its forward header alone, with the host's compiler.
add_test(NAME cpp_header_parts COMMAND sh ${PROJECT_SOURCE_DIR}/tests/common/compile_header_parts.sh
                                       ${PROJECT_SOURCE_DIR}/include ${CMAKE_CXX_COMPILER} -D__cdecl=)
set_tests_properties(cpp_header_parts PROPERTIES TIMEOUT 120)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layers COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/native/check_layers.py
                             ${PROJECT_SOURCE_DIR})
set_tests_properties(layers PROPERTIES TIMEOUT 60)
# The search's corpus test scores every place of each case by the formula.
set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/native/image_search_test.cpp PROPERTIES COMPILE_OPTIONS -O2)

# make bench: the image search's figures on the portable code (bench/search_bench.py
# times OpenCV on the same frames).
add_executable(search_bench bench/search_bench.cpp)
target_link_libraries(search_bench vesperline_portable)
