# Libraries whose Debian -dev package has no Multi-Arch support (yaml-cpp,
# umockdev): it cannot be installed for amd64 and armhf at once. The headers
# are the same on both, so a cross-build uses the native package's headers and
# the armhf run-time library (Multi-Arch: same), found by its file name.

# kavlo_import_library(TARGET HEADER SONAME [INCLUDE_SUFFIX SUFFIX] [LINK DEP...])
# Makes the imported library TARGET from the directory holding HEADER (under
# an include directory, or its SUFFIX) and the library file named SONAME in
# the target's library directory; LINK lists what users must link beside it.
function(kavlo_import_library target header soname)
  cmake_parse_arguments(arg "" "INCLUDE_SUFFIX" "LINK" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(${id}_INCLUDE_DIR ${header} PATH_SUFFIXES ${arg_INCLUDE_SUFFIX} REQUIRED)
  find_library(${id}_LIBRARY NAMES ${soname} REQUIRED NO_CMAKE_SYSTEM_PATH
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${id}_LIBRARY}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${${id}_INCLUDE_DIR}")
  if(arg_LINK)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${arg_LINK})
  endif()
  message(STATUS "${target}: ${${id}_LIBRARY} (no -dev package for this architecture)")
endfunction()

# yaml-cpp: the target `yaml-cpp`, from the package's CMake files when there.
macro(kavlo_find_yaml_cpp)
  find_package(yaml-cpp CONFIG QUIET)
  if(NOT TARGET yaml-cpp)
    kavlo_import_library(yaml-cpp yaml-cpp/yaml.h libyaml-cpp.so.0.7)
  endif()
endmacro()

# umockdev: the target `kavlo::umockdev`, from pkg-config when there.
macro(kavlo_find_umockdev)
  pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET GLOBAL umockdev-1.0)
  if(UMOCKDEV_FOUND)
    add_library(kavlo::umockdev ALIAS PkgConfig::UMOCKDEV)
  else()
    pkg_check_modules(GOBJECT REQUIRED IMPORTED_TARGET GLOBAL gobject-2.0 glib-2.0)
    kavlo_import_library(kavlo::umockdev umockdev.h libumockdev.so.0
                         INCLUDE_SUFFIX umockdev-1.0 LINK PkgConfig::GOBJECT)
  endif()
endmacro()
