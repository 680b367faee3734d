# Build helpers shared by every folder.

set(KORVANTIS_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 reports a false operator new/delete mismatch for some coroutine frames.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVANTIS_WARNINGS -Wno-mismatched-new-delete)
endif()
if(KORVANTIS_WERROR)
  list(APPEND KORVANTIS_WARNINGS -Werror)
endif()

# Adds every immediate child folder of DIR that has a CMakeLists.txt, in name order.
function(korvantis_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(_korvantis_common target)
  target_compile_options(${target} PRIVATE ${KORVANTIS_WARNINGS})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)
  # clang leaves the sanitizer runtime out of shared libraries: the program brings it.
  if(NOT (KORVANTIS_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# Installs a library of the framework (cmake --install); its headers are
# installed by korvantis_install_headers.
function(_korvantis_install target)
  # The soname carries major.minor: releases that share them are compatible
  # (the package version file says the same), another minor is a new soname.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN"
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  install(TARGETS ${target} EXPORT korvantisTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# korvantis_layer(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A platform layer: shared library korvantis_<NAME>, alias korvantis::<NAME>.
function(korvantis_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(korvantis_${name} SHARED ${L_SOURCES})
  add_library(korvantis::${name} ALIAS korvantis_${name})
  _korvantis_common(korvantis_${name})
  target_link_libraries(korvantis_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  set_target_properties(korvantis_${name} PROPERTIES EXPORT_NAME ${name})
  _korvantis_install(korvantis_${name})
  set_property(GLOBAL APPEND PROPERTY KORVANTIS_PUBLIC_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# korvantis_deliverable(DOTTED_NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One module of the framework package: a shared library whose target and output
# name are its dotted module name. DEPS are the modules it loads when it is
# loaded (linked PUBLIC), so a broken layering fails the link.
function(korvantis_deliverable name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME "${name}")
  _korvantis_common(${name})
  # Every deliverable registers itself in the module system (KORVANTIS_MODULE).
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE korvantis::modules ${L_PRIVATE_DEPS})
  _korvantis_install(${name})
  set_property(GLOBAL APPEND PROPERTY KORVANTIS_DELIVERABLES ${name})
  set_property(GLOBAL APPEND PROPERTY KORVANTIS_PUBLIC_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# korvantis_link_modules and korvantis_module_plugin, shipped to host applications too.
include(KorvantisModules)

# korvantis_tests(PREFIX LABEL [ISOLATED] [TEST_PREFIX NAME] SOURCES ... [LIBS ...])
# One test executable per folder and label. ctest names its tests PREFIX.Suite.Test
# (TEST_PREFIX in place of PREFIX: programs that share test cases across
# backends keep their names apart) and starts each test in its own process;
# the program run whole passes too: ISOLATED (for tests of objects kept for the
# whole process: settings, registries, the project root) starts each test in a
# process of its own, otherwise the tests share the process and
# the test main puts the root log level, working directory and settings path back.
function(korvantis_tests prefix label)
  cmake_parse_arguments(T "ISOLATED" "TEST_PREFIX" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TEST_PREFIX)
    set(T_TEST_PREFIX "${prefix}")
  endif()
  string(REPLACE "." "_" exe "${prefix}_${label}_tests")
  add_executable(${exe} ${T_SOURCES})
  target_compile_options(${exe} PRIVATE ${KORVANTIS_WARNINGS})
  if(T_ISOLATED)
    set(main korvantis_test_main_isolated)
  else()
    set(main korvantis_test_main)
  endif()
  target_link_libraries(${exe} PRIVATE ${main} korvantis_test_support ${T_LIBS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${exe}
    TEST_PREFIX "${T_TEST_PREFIX}."
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# Public headers may not include the heavy or C libraries that the layers hide.
function(korvantis_check_public_headers)
  get_property(dirs GLOBAL PROPERTY KORVANTIS_PUBLIC_DIRS)
  set(bad "")
  foreach(dir IN LISTS dirs)
    file(GLOB headers "${dir}/*.hpp")
    foreach(h IN LISTS headers)
      file(STRINGS "${h}" hits REGEX "#include *<(boost/beast|boost/asio\\.hpp|libpq|postgresql/|sqlite3|hiredis|yaml-cpp|openssl|crypt\\.h|pcre2)")
      if(hits)
        list(APPEND bad "${h}")
      endif()
    endforeach()
  endforeach()
  if(bad)
    message(FATAL_ERROR "public headers include hidden libraries: ${bad}")
  endif()
endfunction()

# Installs the public headers of every layer and module folder: the folder's
# own *.hpp (detail/ folders are private), keeping their paths under src/.
function(korvantis_install_headers)
  get_property(dirs GLOBAL PROPERTY KORVANTIS_PUBLIC_DIRS)
  list(REMOVE_DUPLICATES dirs)
  foreach(dir IN LISTS dirs)
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}/src" "${dir}")
    file(GLOB headers "${dir}/*.hpp")
    install(FILES ${headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${relative}")
  endforeach()
endfunction()
