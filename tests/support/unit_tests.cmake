# What every unit suite's CMakeLists.txt shares.
include_guard(GLOBAL)
include(GoogleTest)

# pyravert_discover_tests(TARGET [gtest_discover_tests arguments...]): listing a suite starts its
# program; on the Windows build that is under wine, which takes seconds on a loaded machine, so
# there the list is taken when ctest runs (PRE_TEST: once, then again only when the program is
# newer), never as a build step a slow start would fail, and every listing gets two minutes.
function(pyravert_discover_tests target)
  set(mode)
  if(WIN32)
    set(mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${target} ${ARGN} DISCOVERY_TIMEOUT 120 ${mode})
endfunction()

# pyravert_test_reader(VAR NAME): a reader program of libtiff's (tiffdump, tiffinfo) for the tests
# (tests/support/run_program.h). On Linux Debian's, by full path; on Windows the one the
# dependency prefix built (tools/windows/build-deps.sh), copied beside the test programs in bin/
# and named by its file name, which the tests take from their own folder.
function(pyravert_test_reader var name)
  if(WIN32)
    find_program(PYRAVERT_WIN_${name} ${name}.exe PATHS ${PYRAVERT_WIN_DEPS}/bin
                 NO_DEFAULT_PATH REQUIRED)
    configure_file(${PYRAVERT_WIN_${name}} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.exe COPYONLY)
    set(${var} ${name}.exe PARENT_SCOPE)
  else()
    find_program(PYRAVERT_${name} ${name} REQUIRED)
    set(${var} ${PYRAVERT_${name}} PARENT_SCOPE)
  endif()
endfunction()
