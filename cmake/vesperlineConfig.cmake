# vesperline::vesperline: the DLL of the consumer's bitness (x86 or x64), its
# header, and the import library of the consumer's toolchain: the .dll.a for
# mingw, the .lib for MSVC and other MSVC-style linkers.
get_filename_component(_vesperline_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_vesperline_arch x64)
    set(_vesperline_bits 64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_vesperline_arch x86)
    set(_vesperline_bits 32)
endif()

if(NOT WIN32 OR NOT _vesperline_bits)
    set(vesperline_FOUND FALSE)
    set(vesperline_NOT_FOUND_MESSAGE "vesperline is a library for 32-bit and 64-bit Windows programs")
    return()
endif()

set(_vesperline_dll "${_vesperline_root}/${_vesperline_arch}/bin/vesperline_${_vesperline_bits}.dll")
if(MINGW)
    set(_vesperline_implib "${_vesperline_root}/${_vesperline_arch}/lib/libvesperline_${_vesperline_bits}.dll.a")
else()
    set(_vesperline_implib "${_vesperline_root}/${_vesperline_arch}/lib/vesperline_${_vesperline_bits}.lib")
endif()

if(NOT EXISTS "${_vesperline_dll}" OR NOT EXISTS "${_vesperline_implib}")
    set(vesperline_FOUND FALSE)
    set(vesperline_NOT_FOUND_MESSAGE "this package holds no ${_vesperline_bits}-bit vesperline (${_vesperline_dll})")
    return()
endif()

if(NOT TARGET vesperline::vesperline)
    add_library(vesperline::vesperline SHARED IMPORTED)
    set_target_properties(vesperline::vesperline PROPERTIES
        IMPORTED_LOCATION "${_vesperline_dll}"
        IMPORTED_IMPLIB "${_vesperline_implib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_vesperline_root}/include")
endif()

unset(_vesperline_root)
unset(_vesperline_arch)
unset(_vesperline_bits)
unset(_vesperline_dll)
unset(_vesperline_implib)
