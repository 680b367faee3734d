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
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# korvantis_layer(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A platform layer: shared library korvantis_<NAME>, alias korvantis::<NAME>.
function(korvantis_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(korvantis_${name} SHARED ${L_SOURCES})
  add_library(korvantis::${name} ALIAS korvantis_${name})
  _korvantis_common(korvantis_${name})
  target_link_libraries(korvantis_${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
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
  set_property(GLOBAL APPEND PROPERTY KORVANTIS_DELIVERABLES ${name})
  set_property(GLOBAL APPEND PROPERTY KORVANTIS_PUBLIC_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# A shared library linked with this feature stays in the program even when the
# program uses none of its symbols (linkers running with --as-needed drop it).
set(CMAKE_LINK_LIBRARY_USING_KORVANTIS_NO_AS_NEEDED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_KORVANTIS_NO_AS_NEEDED_SUPPORTED TRUE)

# korvantis_link_modules(TARGET LIBRARY...)
# Links libraries whose translation units register modules (KORVANTIS_MODULE)
# and are referenced by nothing else: static libraries whole (the linker would
# drop their unreferenced objects and with them the registrations), shared
# libraries even under --as-needed, object libraries as they are. Link such a
# library only through this helper, not also directly.
function(korvantis_link_modules target)
  foreach(lib IN LISTS ARGN)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    elseif(type STREQUAL "SHARED_LIBRARY")
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:KORVANTIS_NO_AS_NEEDED,${lib}>")
    else()
      target_link_libraries(${target} PRIVATE ${lib})
    endif()
  endforeach()
endfunction()

# korvantis_module_plugin(TARGET NAME <dotted.name> DIRECTORY <search-path folder>
#                         SOURCES ... [LIBS ...])
# A module loaded at run time from the module search path: builds
# <DIRECTORY>/a/b/c.so for the module a.b.c. Its sources register the module
# with KORVANTIS_MODULE under that same name.
function(korvantis_module_plugin target)
  cmake_parse_arguments(P "" "NAME;DIRECTORY" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts "${P_NAME}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" folder)
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME "${leaf}"
    LIBRARY_OUTPUT_DIRECTORY "${P_DIRECTORY}/${folder}")
  _korvantis_common(${target})
  target_link_libraries(${target} PRIVATE korvantis::modules ${P_LIBS})
endfunction()

# korvantis_tests(PREFIX LABEL [ISOLATED] SOURCES ... [LIBS ...])
# One test executable per folder and label. ctest starts each test in its own
# process; the program run whole passes too: ISOLATED (for tests of objects
# kept for the whole process: settings, registries, the project root) starts
# each test in a process of its own, otherwise the tests share the process and
# the test main puts the root log level, working directory and settings path back.
function(korvantis_tests prefix label)
  cmake_parse_arguments(T "ISOLATED" "" "SOURCES;LIBS" ${ARGN})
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
    TEST_PREFIX "${prefix}."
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
