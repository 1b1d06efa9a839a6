# `cmake --install <build folder> --prefix <folder>`: the shipped programs in <prefix>/bin with the
# game plug-in beside them, the first place the program's installer looks for its own copy.
#
# The plug-in is copied byte for byte (install(FILES), never stripped or given another run path):
# the program refuses to install any file whose SHA-256 is not the one recorded when it was built.
include(GNUInstallDirs)
install(TARGETS ets_ats_drovara RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
if(TARGET drovara_backend)
  install(TARGETS drovara_backend RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
if(TARGET tarvossa)
  install(FILES "$<TARGET_FILE:tarvossa>" DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
