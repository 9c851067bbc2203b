# cmake -DMACHINE=M -DDEF=FILE.def -DLIBRARY=FILE.lib -P msvc_import_library.cmake
# Makes the MSVC-style import library of FILE.def with LLVM's dlltool, found
# on the PATH at the time it runs.
find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 NO_CACHE)
if(NOT LLVM_DLLTOOL)
    message(FATAL_ERROR "the package needs llvm-dlltool: tools/install-deps.sh installs it")
endif()
execute_process(COMMAND ${LLVM_DLLTOOL} -m ${MACHINE} -d ${DEF} -l ${LIBRARY} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    file(REMOVE ${LIBRARY})
    message(FATAL_ERROR "llvm-dlltool could not make ${LIBRARY} (${result})")
endif()
