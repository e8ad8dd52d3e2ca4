# sealed_shared_library(<target> VERSION_SCRIPT <file>)
# Keeps a shared library to itself: only the names of its version script are
# exported, its own calls bind inside it, and it is never unloaded, so two
# libraries carrying their own copies of the framework never mix them.
function(sealed_shared_library target)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "" ${ARGN})
  if(NOT ARG_VERSION_SCRIPT)
    message(FATAL_ERROR "sealed_shared_library(${target}) needs VERSION_SCRIPT")
  endif()
  get_filename_component(script "${ARG_VERSION_SCRIPT}" ABSOLUTE)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${script}"
    "-Wl,-Bsymbolic"
    "-Wl,-z,nodelete")
endfunction()
