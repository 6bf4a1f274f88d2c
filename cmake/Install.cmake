# What `cmake --install` installs. Every path in it is relative to another, so the tree may be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS qavra EXPORT qavra INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/qavra TYPE INCLUDE)

# libqavra opens this file by name from its own directory. Nothing links it, so it comes without a header and without a
# SOVERSION: with one, "libqxrtc.so" would be a link that packagers leave to the development package.
install(TARGETS qxrtc)

file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(qavra-call PROPERTIES INSTALL_RPATH $ORIGIN/${bin_to_lib})
install(TARGETS qavra-call qavra-cloud qavra-logcat)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qavra)
install(EXPORT qavra NAMESPACE qavra:: FILE qavraConfig.cmake DESTINATION ${package_dir})
write_basic_package_version_file(generated/qavraConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/qavraConfigVersion.cmake DESTINATION ${package_dir})

file(RELATIVE_PATH lib_to_include ${CMAKE_INSTALL_FULL_LIBDIR} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/qavra.pc.in generated/qavra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/qavra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
