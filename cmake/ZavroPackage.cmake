# zavro_package(NAME <name> [DEPS <targets>...])
#
# Declares the static library of one package from every *.cc file in the
# calling folder. The library is called zavro_<name>; its headers are included
# as "internal/<name>/<file>.h" (or "engine/<file>.h") from the source root.
function(zavro_package)
  cmake_parse_arguments(PKG "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(zavro_${PKG_NAME} STATIC ${sources})
  target_include_directories(zavro_${PKG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zavro_${PKG_NAME} PUBLIC ${PKG_DEPS})
endfunction()

# zavro_unit_test(NAME <name> DEPS <targets>...)
#
# One GoogleTest executable from every *_test.cc in the calling folder,
# registered with CTest test by test.
function(zavro_unit_test)
  cmake_parse_arguments(T "" "NAME" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME}_test ${sources})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZAVRO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
