# tarno_module(NAME SOURCES a.cpp b.cpp DEPS x y): a static library of one module,
# named tarno_NAME, whose headers are included as "NAME/header.hpp" from src/.
function(tarno_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(tarno_${name} STATIC ${M_SOURCES})
    target_include_directories(tarno_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarno_${name} PUBLIC ${M_DEPS})
  else()
    add_library(tarno_${name} INTERFACE)
    target_include_directories(tarno_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarno_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# tarno_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary under CTest.
# Label "unit" marks tests that need nothing but the process (they also run under
# the sanitizers); "netns" tests build network namespaces and need root.
function(tarno_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # Builds without the desktop program (the sanitizer build) have no platform targets:
  # tests that need one are left out there.
  foreach(dep ${T_DEPS})
    if(dep MATCHES "^tarno_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
