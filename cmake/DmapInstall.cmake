# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts under the prefix, in the GNU directories:
#   bin/dmap
#   lib/DisplacementMap/DisplacementMap.so     the module
#   lib/libminihost.a, lib/libminihost.so*     the host library
#   lib/libdmap_imageio.a                      image I/O
#   libexec/dmap-imageio-worker                its worker process
#   include/DisplacementMap/{host,minihost,imageio}/...
#   lib/cmake/DisplacementMap/                 find_package(DisplacementMap)
#   lib/pkgconfig/DisplacementMap.pc           pkg-config
include(CMakePackageConfigHelpers)

set(DMAP_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/DisplacementMap")

set_target_properties(displacement_map PROPERTIES EXPORT_NAME module)
install(TARGETS displacement_map dmap_effect_api
  EXPORT DisplacementMapTargets
  LIBRARY DESTINATION "${DMAP_INSTALL_MODULEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/host"
        DESTINATION "${DMAP_INSTALL_INCLUDEDIR}")
install(FILES "${DMAP_GENERATED_INCLUDEDIR}/host/version.h"
        DESTINATION "${DMAP_INSTALL_INCLUDEDIR}/host")

if(DMAP_BUILD_HOST)
  install(TARGETS minihost minihost_shared dmap_imageio dmap
    EXPORT DisplacementMapTargets
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS dmap_imageio_worker
    RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/minihost"
                    "${PROJECT_SOURCE_DIR}/include/imageio"
          DESTINATION "${DMAP_INSTALL_INCLUDEDIR}")
  install(FILES "${DMAP_GENERATED_INCLUDEDIR}/minihost/export.h"
          DESTINATION "${DMAP_INSTALL_INCLUDEDIR}/minihost")
endif()

install(EXPORT DisplacementMapTargets
  NAMESPACE DisplacementMap::
  DESTINATION "${DMAP_INSTALL_CMAKEDIR}")

set(DMAP_PACKAGE_HAS_HOST ${DMAP_BUILD_HOST})
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/DisplacementMapConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/DisplacementMapConfig.cmake"
  INSTALL_DESTINATION "${DMAP_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/DisplacementMapConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/DisplacementMapConfig.cmake"
              "${PROJECT_BINARY_DIR}/DisplacementMapConfigVersion.cmake"
        DESTINATION "${DMAP_INSTALL_CMAKEDIR}")

if(DMAP_BUILD_HOST)
  # The .pc file finds the prefix from its own place, so the package can be
  # installed with --prefix or moved as a whole.
  file(RELATIVE_PATH DMAP_PC_PREFIX_FROM_PCFILEDIR
       "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/DisplacementMap.pc.in"
                 "${PROJECT_BINARY_DIR}/DisplacementMap.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/DisplacementMap.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
