# What `cmake --install` puts in place: the zerka program, the reader library
# (the record format, the tables, the decoder, the renderer and the consumer
# library) with its headers, a CMake package (find_package(zerka)), a
# pkg-config file, the docs and the example scenarios.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZERKA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zerka)
set(ZERKA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zerka)

install(TARGETS zerka RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The headers include each other as "schema/..." and "reader/...".
set_target_properties(zerka_schema PROPERTIES EXPORT_NAME schema)
set_target_properties(zerka_reader PROPERTIES EXPORT_NAME reader)
foreach(lib zerka_schema zerka_reader)
  target_include_directories(${lib} INTERFACE $<INSTALL_INTERFACE:${ZERKA_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} PUBLIC cxx_std_20)
endforeach()
install(TARGETS zerka_schema zerka_reader EXPORT zerka_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY schema/ DESTINATION ${ZERKA_INSTALL_INCLUDEDIR}/schema
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")
install(DIRECTORY reader/ DESTINATION ${ZERKA_INSTALL_INCLUDEDIR}/reader FILES_MATCHING PATTERN "*.h")

install(EXPORT zerka_targets NAMESPACE zerka:: FILE zerkaTargets.cmake DESTINATION ${ZERKA_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/zerkaConfig.cmake.in ${CMAKE_BINARY_DIR}/zerkaConfig.cmake
                              INSTALL_DESTINATION ${ZERKA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zerkaConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zerkaConfig.cmake ${CMAKE_BINARY_DIR}/zerkaConfigVersion.cmake
        DESTINATION ${ZERKA_INSTALL_CMAKEDIR})

configure_file(cmake/zerka.pc.in ${CMAKE_BINARY_DIR}/zerka.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zerka.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
install(FILES docs/zerka.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples FILES_MATCHING PATTERN "*.scn")

# zerka daemon's unit, with this prefix's program, beside the prefix's other
# units; the example consumer's source with the docs.
configure_file(scripts/zerka-daemon.service.in ${CMAKE_BINARY_DIR}/zerka-daemon.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zerka-daemon.service DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
install(DIRECTORY examples/consumer/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/consumer)
