# windows_linked_host: a slide made, then converted by the host linked through Pyravert.lib;
# the .svs must be there. Paths reach wine as Z: paths.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src ${WORK}/dest)
execute_process(COMMAND ${MVXSLIDE} synth ${WORK}/src/a.mvx --width 900 --height 700
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mvxslide failed (${status})")
endif()
string(REPLACE "/" "\\" src "Z:${WORK}/src")
string(REPLACE "/" "\\" dest "Z:${WORK}/dest")
execute_process(COMMAND ${WINE_RUN} ${HOST} ${src} ${dest} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/dest/a.svs)
  message(FATAL_ERROR "the linked host failed (${status})")
endif()
file(REMOVE_RECURSE ${WORK})
