# Helpers shared by the build files.

# Sources of one directory, found anew when files are added (so that work on
# separate parts never edits one list).
function(qw_glob_sources out dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# What every test source sees: includes from tests/ ("peers/SimSchedd.h",
# "cm/support/QueueWorld.h") and where the build puts the programs.
function(qw_test_settings target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    QW_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    QW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QW_BUILD_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Test sources compile at -O1 with line tables, as the sanitized builds do:
# they are most of the build's compile time and need neither -O2 nor full
# debug information (about 45% less per file). The programs and libraries
# under test keep the build's own flags.
function(qw_test_compile_speed target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT QW_SANITIZE)
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
endfunction()

# One test program per directory of tests/. Files named *ThreadTest.cpp go into
# a second program labelled "threaded", which the ThreadSanitizer run selects.
# Extra arguments are libraries to link.
function(qw_add_test_dir name)
  qw_add_test_program(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}" ${ARGN})
endfunction()

# The same for the tests in dir, as the programs test_<name> and
# test_<name>_threaded. The .cpp files of dir/support are compiled into both.
function(qw_add_test_program name dir)
  file(GLOB _all CONFIGURE_DEPENDS "${dir}/*Test.cpp")
  file(GLOB _mt CONFIGURE_DEPENDS "${dir}/*ThreadTest.cpp")
  file(GLOB _support CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  set(_plain ${_all})
  if(_mt)
    list(REMOVE_ITEM _plain ${_mt})
  endif()
  set(_kinds plain mt)
  # The ThreadSanitizer run takes only the threaded programs; building the
  # others there would only lengthen CI.
  if(QW_SANITIZE MATCHES "thread")
    set(_kinds mt)
  endif()
  foreach(kind ${_kinds})
    if(kind STREQUAL "plain")
      set(_files ${_plain})
      set(_exe test_${name})
      set(_label unit)
    else()
      set(_files ${_mt})
      set(_exe test_${name}_threaded)
      set(_label threaded)
    endif()
    if(_files)
      add_executable(${_exe} ${_files} ${_support})
      target_link_libraries(${_exe} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock Threads::Threads)
      qw_test_settings(${_exe})
      qw_test_compile_speed(${_exe})
      gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${_label} TIMEOUT 300)
    endif()
  endforeach()
endfunction()
