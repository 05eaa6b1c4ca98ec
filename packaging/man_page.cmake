# Writes a man page from its template, filling in the tool's --version and --help output.
# cmake -DTOOL=... -DTEMPLATE=... -DOUTPUT=... -P man_page.cmake
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE HELP RESULT_VARIABLE help_result)
execute_process(COMMAND ${TOOL} --version OUTPUT_VARIABLE VERSION_LINE RESULT_VARIABLE v_result)
if(NOT help_result EQUAL 0 OR NOT v_result EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help or --version failed")
endif()
string(STRIP "${VERSION_LINE}" VERSION_LINE)
# roff: a leading dot or quote would be read as a request; backslashes are escapes.
string(REPLACE "\\" "\\e" HELP "${HELP}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" HELP "${HELP}")
string(STRIP "${HELP}" HELP)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
