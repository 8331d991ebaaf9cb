# Install rules of the deliverables: versioned shared libraries, their public
# headers, a CMake package ("find_package(Mirel CONFIG)" giving Mirel::<name>
# imported targets) and a pkg-config file per library.
#
#   mirel_install_library(<target>
#       [PKG_CONFIG <module> DESCRIPTION <text> [REQUIRES <module>...]
#        [LIBS_PRIVATE <flag>...]]
#       [DEPENDENCIES <package>...])
#     Called once per library, after its target_include_directories. Sets
#     VERSION and SOVERSION from the project version and a RUNPATH of $ORIGIN
#     (so an installed library finds the others beside it), installs the
#     library and every public include folder it has in the source tree, and
#     puts it in the package as Mirel::<target>. PKG_CONFIG writes
#     <module>.pc; REQUIRES names the pkg-config modules its users need
#     too, LIBS_PRIVATE what a static link would add. DEPENDENCIES are the
#     CMake packages its usage requirements name (Threads for Threads::Threads).
#
#   mirel_install_programs(<target>...)
#     Installs programs into bin with a RUNPATH to the installed libraries.
#
#   mirel_install_package()
#     Called once, after every library: writes the package configuration.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MIREL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mirel)
set(MIREL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(mirel_install_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PKG_CONFIG;DESCRIPTION" "REQUIRES;LIBS_PRIVATE;DEPENDENCIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mirel_install_library(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()

  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")

  # Include folders in the source tree serve the build only; installed users
  # find the headers in the installed include folder.
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(usage "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  foreach(dir IN LISTS includes)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE in_source)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build)
    if(in_source OR in_build)
      list(APPEND usage "$<BUILD_INTERFACE:${dir}>")
      install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
    elseif(dir)
      list(APPEND usage "${dir}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${usage}")

  install(TARGETS ${target} EXPORT MirelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY MIREL_INSTALLED_LIBRARIES ${target})
  set_property(GLOBAL APPEND PROPERTY MIREL_PACKAGE_DEPENDENCIES ${arg_DEPENDENCIES})

  if(arg_PKG_CONFIG)
    set(MIREL_PC_NAME ${target})
    set(MIREL_PC_DESCRIPTION "${arg_DESCRIPTION}")
    set(MIREL_PC_LIBRARY ${target})
    list(JOIN arg_REQUIRES " " MIREL_PC_REQUIRES)
    list(JOIN arg_LIBS_PRIVATE " " MIREL_PC_LIBS_PRIVATE)
    # The prefix is found from the file's own place, so an installed tree
    # may be moved, or installed with "cmake --install --prefix".
    file(RELATIVE_PATH MIREL_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" MIREL_PC_PREFIX "${MIREL_PC_PREFIX}")
    configure_file(${MIREL_CMAKE_DIR}/mirel-library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${arg_PKG_CONFIG}.pc
                   @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${arg_PKG_CONFIG}.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endfunction()

function(mirel_install_programs)
  file(RELATIVE_PATH libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(mirel_install_package)
  get_property(libraries GLOBAL PROPERTY MIREL_INSTALLED_LIBRARIES)
  list(JOIN libraries " " MIREL_LIBRARIES)
  get_property(dependencies GLOBAL PROPERTY MIREL_PACKAGE_DEPENDENCIES)
  list(REMOVE_DUPLICATES dependencies)
  set(MIREL_FIND_DEPENDENCIES "")
  foreach(package IN LISTS dependencies)
    string(APPEND MIREL_FIND_DEPENDENCIES "find_dependency(${package})\n")
  endforeach()

  install(EXPORT MirelTargets NAMESPACE Mirel:: DESTINATION ${MIREL_PACKAGE_DIR})
  configure_package_config_file(${MIREL_CMAKE_DIR}/MirelConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/cmake/MirelConfig.cmake
                                INSTALL_DESTINATION ${MIREL_PACKAGE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/MirelConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/MirelConfig.cmake ${PROJECT_BINARY_DIR}/cmake/MirelConfigVersion.cmake
          DESTINATION ${MIREL_PACKAGE_DIR})
endfunction()
