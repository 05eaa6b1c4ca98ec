# pyravert-VERSION-win64.zip (cpack in build-win/, as `./run package --windows` runs it): what a
# host's developer needs to load and call the libraries (docs/windows.md):
#   bin/      Pyravert.dll, Quillmere.dll, Scopiora.dll (the stand-in SDK), pyravert.exe,
#             mvxslide.exe; the C++ runtime is linked in statically, so no other DLL comes along
#   include/  pyravert/pyravert.h, pyravert/quillmere.h (with their export headers),
#             scopiora/scopiora.h
#   lib/      the import libraries for mingw (libNAME.dll.a) and MSVC (NAME.lib)
#   share/doc/pyravert/  README.md, windows.md
# packaging/check_windows_zip.py holds the zip to exactly this list (a file added here is added
# there too), to its imports and exports, and converts with an unpacked copy under wine.
install(TARGETS Pyravert Quillmere Scopiora
  RUNTIME DESTINATION bin
  ARCHIVE DESTINATION lib
  PUBLIC_HEADER DESTINATION include/pyravert)
install(FILES ${PROJECT_SOURCE_DIR}/scopiora/scopiora.h ${PYRAVERT_EXPORT_HEADERS}/scopiora_export.h
  DESTINATION include/scopiora)
install(TARGETS pyravert mvxslide RUNTIME DESTINATION bin)
foreach(library Pyravert Quillmere Scopiora)
  install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${library}.lib DESTINATION lib)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/windows.md
  DESTINATION share/doc/pyravert)

set(CPACK_PACKAGE_NAME pyravert)
set(CPACK_PACKAGE_VENDOR "Pyravert developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME pyravert-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
