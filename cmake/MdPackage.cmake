# Record packages: md_add_package and md_package_table. Included by the top
# CMakeLists, so any folder (the framework's own package too) can declare one.
# The descriptor format itself is the target md_core (datamodel/CMakeLists.txt).

# md_add_package(<target> <file.def> CLASSES <n>)
# Reads the package file <name>.def in four passes into md_packages/<name>.h
# (records, enums, the accessor <name>::package()) and md_packages/<name>.cpp
# (the descriptor tables), and adds both to <target>. The .def is a source of
# the target, so an edit rebuilds. <n> is the number of record types the
# package must declare; the descriptor test checks it for every package.
# A package under tests/ may carry an alias (a line MD_PACKAGE_ALIAS(<alias>)
# in its file); the descriptor test expects it there and nowhere else.
function(md_add_package target def_file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "CLASSES" "")
  if(NOT arg_CLASSES MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "md_add_package(${target} ${def_file}): CLASSES <n> is required")
  endif()
  get_filename_component(def_file "${def_file}" ABSOLUTE)
  get_filename_component(package "${def_file}" NAME_WE)
  get_property(known GLOBAL PROPERTY MD_PACKAGES)
  if("${package}" IN_LIST known)
    message(FATAL_ERROR "md_add_package: package '${package}' is declared twice")
  endif()

  # Packages whose records this one holds (MD_INCLUDE_PACKAGE lines): their
  # headers come first, so they must be declared earlier.
  get_property(known_targets GLOBAL PROPERTY MD_PACKAGE_TARGETS)
  file(STRINGS "${def_file}" used_lines REGEX "^[ \t]*MD_INCLUDE_PACKAGE\\([A-Za-z_][A-Za-z0-9_]*\\)")
  set(used_includes "")
  foreach(line ${used_lines})
    string(REGEX MATCH "MD_INCLUDE_PACKAGE\\(([A-Za-z0-9_]+)\\)" unused "${line}")
    set(used "${CMAKE_MATCH_1}")
    list(FIND known "${used}" used_index)
    if(used_index EQUAL -1)
      message(FATAL_ERROR "md_add_package: '${package}' uses package '${used}', which is not declared before it")
    endif()
    list(GET known_targets ${used_index} used_target)
    if(NOT used_target STREQUAL target)
      target_link_libraries(${target} PUBLIC ${used_target})
    endif()
    string(APPEND used_includes "#include \"md_packages/${used}.h\"\n")
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/md_packages")
  file(CONFIGURE OUTPUT "${out}/${package}.h" @ONLY CONTENT [[
// Generated from @def_file@; edit that file instead.
#pragma once
@used_includes@#define MD_PACKAGE @package@
#define MD_DEF_FILE "@def_file@"
#include "md/pass1_types.h"
#undef MD_DEF_FILE
#undef MD_PACKAGE
]])
  file(CONFIGURE OUTPUT "${out}/${package}.cpp" @ONLY CONTENT [[
// Generated from @def_file@; edit that file instead.
#include "md_packages/@package@.h"
#define MD_PACKAGE @package@
#define MD_DEF_FILE "@def_file@"
#include "md/pass2_tables.h"
#include "md/pass3_fields.h"
#include "md/pass4_classes.h"
]])
  set_source_files_properties("${def_file}" PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE "${out}/${package}.cpp" "${def_file}")
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_BINARY_DIR}")
  target_link_libraries(${target} PUBLIC md_core)

  # The alias the package is expected to carry (a C++ expression). Only a test
  # package may give itself one; for any other the descriptor test expects
  # none, whatever its file says.
  set(alias "nullptr")
  cmake_path(APPEND PROJECT_SOURCE_DIR "tests" OUTPUT_VARIABLE tests_dir)
  cmake_path(IS_PREFIX tests_dir "${def_file}" NORMALIZE under_tests)
  if(under_tests)
    file(STRINGS "${def_file}" alias_line REGEX "^[ \t]*MD_PACKAGE_ALIAS\\([A-Za-z_][A-Za-z0-9_]*\\)")
    if(alias_line MATCHES "MD_PACKAGE_ALIAS\\(([A-Za-z0-9_]+)\\)")
      set(alias "\"${CMAKE_MATCH_1}\"")
    endif()
  endif()

  set_property(GLOBAL APPEND PROPERTY MD_PACKAGES "${package}")
  set_property(GLOBAL APPEND PROPERTY MD_PACKAGE_CLASSES "${arg_CLASSES}")
  set_property(GLOBAL APPEND PROPERTY MD_PACKAGE_ALIASES "${alias}")
  set_property(GLOBAL APPEND PROPERTY MD_PACKAGE_TARGETS "${target}")
endfunction()

# md_package_table(<target>)
# Gives <target> the header md_known_packages.h, which includes every package
# declared so far and defines MD_KNOWN_PACKAGES(X) as X(<name>, <classes>) per
# package, the namespace md_known_alias with the alias each package must
# carry (md_known_alias::<name>), and links the targets that hold them. Call
# it after the last md_add_package (the tests folder comes last).
function(md_package_table target)
  get_property(packages GLOBAL PROPERTY MD_PACKAGES)
  get_property(counts GLOBAL PROPERTY MD_PACKAGE_CLASSES)
  get_property(aliases GLOBAL PROPERTY MD_PACKAGE_ALIASES)
  get_property(targets GLOBAL PROPERTY MD_PACKAGE_TARGETS)
  set(includes "")
  set(rows "")
  set(alias_rows "")
  foreach(package count alias IN ZIP_LISTS packages counts aliases)
    string(APPEND includes "#include \"md_packages/${package}.h\"\n")
    string(APPEND rows " X(${package}, ${count})")
    string(APPEND alias_rows "inline constexpr const char *${package} = ${alias};\n")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/md_known")
  file(CONFIGURE OUTPUT "${out}/md_known_packages.h" @ONLY CONTENT [[
// Generated: every record package the build declares, with its class count.
#pragma once
@includes@
#define MD_KNOWN_PACKAGES(X)@rows@

// The alias each package must carry: null but for a test package that
// declares one.
namespace md_known_alias {
@alias_rows@}  // namespace md_known_alias
]])
  target_include_directories(${target} PRIVATE "${out}")
  list(REMOVE_DUPLICATES targets)
  list(REMOVE_ITEM targets ${target})
  target_link_libraries(${target} PRIVATE md_core ${targets})
endfunction()
