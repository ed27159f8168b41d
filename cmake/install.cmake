# What `cmake --install <build folder> --prefix <folder> --strip` lays out: the three programs in
# bin/ (--strip drops the debug information the release build carries), Kopia beside them when a
# build of it is at hand, and on Linux the systemd unit and the example configuration.
include(GNUInstallDirs)

install(TARGETS fhagent fhctl fhui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The agent looks for Kopia beside itself first.
set(fh_kopia_default "")
if(NOT WIN32 AND EXISTS "${PROJECT_SOURCE_DIR}/tools/bin/kopia")
  file(REAL_PATH "${PROJECT_SOURCE_DIR}/tools/bin/kopia" fh_kopia_default)
endif()
set(FH_KOPIA_BINARY "${fh_kopia_default}" CACHE FILEPATH "the Kopia program installed beside the agent (empty: none)")
if(FH_KOPIA_BINARY)
  if(WIN32)
    set(fh_kopia_name kopia.exe)
  else()
    set(fh_kopia_name kopia)
  endif()
  install(PROGRAMS "${FH_KOPIA_BINARY}" DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${fh_kopia_name})
endif()

if(WIN32)
  # The MinGW runtime the programs were linked against goes beside them.
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    install(FILES "${CMAKE_BINARY_DIR}/bin/${dll}" DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/configs/agent.example.json" DESTINATION .)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/configs/agent.example.json" DESTINATION ${CMAKE_INSTALL_DATADIR}/fernhollow)
  # The unit names the installed agent, so it is written when the prefix is known: at install time.
  set(fh_unit_in "${PROJECT_SOURCE_DIR}/packaging/linux/fernhollow.service.in")
  set(fh_unit_out "${CMAKE_BINARY_DIR}/packaging/fernhollow.service")
  install(CODE "
    set(FH_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(READ \"${fh_unit_in}\" fh_unit)
    string(CONFIGURE \"\${fh_unit}\" fh_unit @ONLY)
    file(WRITE \"${fh_unit_out}\" \"\${fh_unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${fh_unit_out}\")
  ")
endif()
