# What `make dist` installs from one build: the DLL and the two tools, the
# import libraries for mingw (.dll.a) and for MSVC (.lib, made from the .def),
# the header, the user's documentation, and the CMake package that picks x86
# or x64 for its consumer.
if(VESPERLINE_BITS EQUAL 64)
    set(package_arch x64)
    set(dlltool_machine i386:x86-64)
else()
    set(package_arch x86)
    set(dlltool_machine i386)
endif()

# The export list, headed by the name of this bitness's DLL.
file(READ ${PROJECT_SOURCE_DIR}/src/vesperline.def def_text)
string(PREPEND def_text "LIBRARY ${VESPERLINE_DLL_NAME}\n")
set(package_def ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/vesperline_${VESPERLINE_BITS}.def)
file(CONFIGURE OUTPUT ${package_def} CONTENT "${def_text}" @ONLY)

# An MSVC-style import library (short import entries; on x86 the cdecl names
# carry the leading underscore and import by the bare name), made by LLVM's
# dlltool. Only the package needs it: `make dist` builds this target before it
# installs. The tool is looked for when the target is built, not when the
# folder is configured, so a folder configured before LLVM was installed
# makes the library once it is.
set(msvc_import_library ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/vesperline_${VESPERLINE_BITS}.lib)
add_custom_command(
    OUTPUT ${msvc_import_library}
    COMMAND ${CMAKE_COMMAND} -DMACHINE=${dlltool_machine} -DDEF=${package_def} -DLIBRARY=${msvc_import_library}
            -P ${PROJECT_SOURCE_DIR}/cmake/msvc_import_library.cmake
    DEPENDS ${package_def} ${PROJECT_SOURCE_DIR}/cmake/msvc_import_library.cmake
    VERBATIM)
add_custom_target(vesperline_msvc_import_library DEPENDS ${msvc_import_library})

install(TARGETS vesperline vexa vexa-sim RUNTIME DESTINATION ${package_arch}/bin ARCHIVE DESTINATION ${package_arch}/lib)
install(FILES ${msvc_import_library} ${package_def} DESTINATION ${package_arch}/lib)
install(DIRECTORY include/ DESTINATION include)
# The licences of libjpeg-turbo and zstd, which vexa holds.
install(DIRECTORY ${VESPERLINE_THIRD_PARTY}/licenses/ DESTINATION licenses)
# The user's pages: the README and what it links; docs/develop.md is the
# project's own and stays out, and so do the README's parts about the
# repository (between the marks below), which the package does not hold.
install(CODE "
    file(READ \"${PROJECT_SOURCE_DIR}/README.md\" readme)
    string(REGEX REPLACE \"<!-- repository only -->.*<!-- end of repository only -->\\n\\n\" \"\" readme \"\${readme}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/README.md\" \"\${readme}\")
")
install(DIRECTORY docs/ DESTINATION docs PATTERN develop.md EXCLUDE)

# One package serves both bitnesses, so its version file must not compare
# pointer sizes. A 0.x version is its major version 0: any 0.y asked for up to
# this one is accepted, as the eleven exports stay what they are.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vesperlineConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES cmake/vesperlineConfig.cmake ${CMAKE_BINARY_DIR}/vesperlineConfigVersion.cmake
        DESTINATION lib/cmake/vesperline)
