# MSVC import libraries for DLLs made with mingw-w64.
#
# mingw's linker gives each DLL a GNU import library (libNAME.dll.a), which MSVC's link.exe does
# not reliably take. llvm-dlltool makes the short-import form link.exe and lld-link take,
# from the DLL's .def file (the same file that fixes the DLL's exports), without the DLL:
#   pyravert_msvc_import_library(TARGET DEF_FILE OUTPUT)
# makes OUTPUT (e.g. .../Pyravert.lib) each time TARGET links. The same by hand:
#   llvm-dlltool -m i386:x86-64 -d NAME.def -D NAME.dll -l NAME.lib
# (binutils' x86_64-w64-mingw32-dlltool makes a GNU-form one from the same .def; gendef
# NAME.dll writes a .def from a DLL that has none.)
find_program(PYRAVERT_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)

function(pyravert_msvc_import_library target def_file output)
  if(NOT PYRAVERT_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm-14): it makes ${output}")
  endif()
  get_filename_component(def_file "${def_file}" ABSOLUTE)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${PYRAVERT_LLVM_DLLTOOL}" -m i386:x86-64 -d "${def_file}"
            -D "$<TARGET_FILE_NAME:${target}>" -l "${output}"
    BYPRODUCTS "${output}"
    COMMENT "MSVC import library ${output}"
    VERBATIM)
endfunction()
