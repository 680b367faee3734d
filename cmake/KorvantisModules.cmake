# Module helpers for programs built on Korvantis: used by this tree and shipped
# with the installed package (find_package(korvantis)).

# A shared library linked with this feature stays in the program even when the
# program uses none of its symbols (linkers running with --as-needed drop it).
set(CMAKE_LINK_LIBRARY_USING_KORVANTIS_NO_AS_NEEDED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_KORVANTIS_NO_AS_NEEDED_SUPPORTED TRUE)

# The access model a host reads from config/casbin/model.conf of its project
# root. A host built against the installed package that has none of its own
# gets the shipped one (KORVANTIS_MODEL_CONF) in its build tree, at
# <build>/config/casbin/model.conf: the model of a program started in its
# build folder, when that folder is the project root (no README.md, .git, ...
# above it).
function(_korvantis_copy_model)
  if(DEFINED KORVANTIS_MODEL_CONF AND NOT EXISTS "${CMAKE_SOURCE_DIR}/config/casbin/model.conf")
    configure_file("${KORVANTIS_MODEL_CONF}" "${CMAKE_BINARY_DIR}/config/casbin/model.conf" COPYONLY)
  endif()
endfunction()

# korvantis_link_modules(TARGET LIBRARY...)
# Links libraries whose translation units register modules (KORVANTIS_MODULE)
# and are referenced by nothing else: static libraries whole (the linker would
# drop their unreferenced objects and with them the registrations), shared
# libraries even under --as-needed, object libraries as they are. Link such a
# library only through this helper, not also directly. For a host of the
# installed package, also copies the shipped access model (above).
function(korvantis_link_modules target)
  _korvantis_copy_model()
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
  if(COMMAND _korvantis_common)  # inside the Korvantis tree
    _korvantis_common(${target})
  endif()
  target_link_libraries(${target} PRIVATE korvantis::modules ${P_LIBS})
endfunction()

