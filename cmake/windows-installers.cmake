# The two Windows installers (NSIS, Debian's makensis), made from the deployed
# folders: build/installers/qvshare-server-<version>-setup.exe (sharetgt.exe,
# sharetgtw.exe, the service) and qvshare-menu-<version>-setup.exe
# (gamemenu.exe). Not part of the default build: `cmake --build build-mingw
# --target installers`.
find_program(QV_MAKENSIS makensis)
if(NOT QV_MAKENSIS OR NOT TARGET deploy-server OR NOT TARGET deploy-client)
  message(STATUS "Windows installers left out (need makensis and both deployed folders)")
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_INSTALLER_DIR ${CMAKE_BINARY_DIR}/installers)
set(QV_NSIS_SRC ${CMAKE_SOURCE_DIR}/packaging/windows)
set(QV_INSTALLER_TARGETS)
foreach(pair "server:server" "client:menu")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 label)
  set(out ${QV_INSTALLER_DIR}/qvshare-${label}-${PROJECT_VERSION}-setup.exe)
  set(list ${CMAKE_BINARY_DIR}/deploy/${name}.files)
  set(nsh ${QV_INSTALLER_DIR}/${name}-files.nsh)
  set(unnsh ${QV_INSTALLER_DIR}/${name}-unfiles.nsh)
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${QV_NSIS_SRC}/*)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_INSTALLER_DIR}
    COMMAND ${Python3_EXECUTABLE} ${QV_NSIS_SRC}/nsis_files.py ${list} ${CMAKE_BINARY_DIR}/deploy/${name} ${nsh} ${unnsh}
    COMMAND ${QV_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DFILES=${nsh} -DUNFILES=${unnsh}
            -DSRC=${QV_NSIS_SRC} -DOUTFILE=${out} ${QV_NSIS_SRC}/${name}.nsi
    DEPENDS deploy-${name} ${list} ${deps}
    COMMENT "Installer ${out}"
    VERBATIM)
  add_custom_target(installer-${name} DEPENDS ${out})
  list(APPEND QV_INSTALLER_TARGETS installer-${name})
endforeach()
add_custom_target(installers DEPENDS ${QV_INSTALLER_TARGETS})
