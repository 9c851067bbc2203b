# vesperline_version_resource(TARGET DESCRIPTION): gives a DLL or program the
# version resource that its file properties show, with the project's version.
function(vesperline_version_resource target description)
    get_target_property(file_name ${target} OUTPUT_NAME)
    if(NOT file_name)
        set(file_name ${target})
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        string(APPEND file_name ${CMAKE_SHARED_LIBRARY_SUFFIX})
        set(file_type VFT_DLL)
    else()
        string(APPEND file_name ${CMAKE_EXECUTABLE_SUFFIX})
        set(file_type VFT_APP)
    endif()
    set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc_file} @ONLY)
    target_sources(${target} PRIVATE ${rc_file})
endfunction()

# The version for a program's own code: VESPERLINE_VERSION ("0.2.0") and its
# three numbers.
add_library(vesperline_version INTERFACE)
target_compile_definitions(
    vesperline_version INTERFACE VESPERLINE_VERSION="${PROJECT_VERSION}" VESPERLINE_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
                                 VESPERLINE_VERSION_MINOR=${PROJECT_VERSION_MINOR}
                                 VESPERLINE_VERSION_PATCH=${PROJECT_VERSION_PATCH})
