# Windows programs: subsystem, manifest and version resource of each .exe,
# and the deploy step that puts beside it what it needs to run.

# qv_windows_program(target GUI|CONSOLE LEVEL asInvoker|requireAdministrator
#                    DESCRIPTION text [COMMON_CONTROLS])
# GUI links it as a window program (no console window opens beside it; main()
# stays the entry point through Qt's EntryPoint library). The manifest asks
# for LEVEL, turns on long paths, and with COMMON_CONTROLS asks for version 6
# of the common controls (the themed ones).
function(qv_windows_program target kind)
  cmake_parse_arguments(A "COMMON_CONTROLS" "LEVEL;DESCRIPTION" "" ${ARGN})
  if(kind STREQUAL "GUI")
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  endif()
  set(QV_RES_NAME ${target})
  set(QV_RES_LEVEL ${A_LEVEL})
  set(QV_RES_DESCRIPTION "${A_DESCRIPTION}")
  set(QV_RES_VERSION "${PROJECT_VERSION}.0")
  string(REPLACE "." "," QV_RES_VERSION_COMMAS "${QV_RES_VERSION}")
  set(QV_RES_DEPENDENCIES "")
  if(A_COMMON_CONTROLS)
    string(CONCAT QV_RES_DEPENDENCIES
      "  <dependency>\n"
      "    <dependentAssembly>\n"
      "      <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
      "                        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
      "    </dependentAssembly>\n"
      "  </dependency>\n")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-res)
  set(QV_RES_MANIFEST ${dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest.in ${QV_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  if(MSVC)
    target_link_options(${target} PRIVATE /MANIFEST:NO)  # the .rc carries the manifest
  endif()
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${QV_RES_MANIFEST})
endfunction()

# qv_windows_deploy(name TARGETS t... [PLUGINS platforms/qwindows ...]
#                   [TRANSLATIONS qtbase_zh_CN ...])
# After every build, ${CMAKE_BINARY_DIR}/deploy/<name>/ holds the programs of
# TARGETS with exactly the DLLs they import (Qt and the mingw runtime, found
# by following the imports), the Qt plugins and translations named, all
# stripped; deploy/<name>.files lists them. What the installers pack.
function(qv_windows_deploy name)
  cmake_parse_arguments(A "" "" "TARGETS;PLUGINS;TRANSLATIONS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(dest ${CMAKE_BINARY_DIR}/deploy/${name})
  set(args --dest ${dest} --manifest ${CMAKE_BINARY_DIR}/deploy/${name}.files
           --objdump ${CMAKE_OBJDUMP} --strip ${CMAKE_STRIP})
  set(deps)
  foreach(t ${A_TARGETS})
    list(APPEND args --exe $<TARGET_FILE:${t}>)
    list(APPEND deps ${t})
  endforeach()
  # Where the imported DLLs come from: Qt's bin folder and the runtime DLLs
  # of the compiler that built Qt (libstdc++, libgcc_s, winpthread).
  if(QV_MINGW_QT)
    list(APPEND args --search ${QV_MINGW_QT}/bin --plugins ${QV_MINGW_QT}/plugins)
  endif()
  foreach(d ${QV_MINGW_RUNTIME_DIRS})
    list(APPEND args --search ${d})
  endforeach()
  foreach(p ${A_PLUGINS})
    list(APPEND args --plugin ${p})
  endforeach()
  if(A_TRANSLATIONS)
    list(APPEND args --translations ${QV_QT_TRANSLATIONS_DIR})
    foreach(t ${A_TRANSLATIONS})
      list(APPEND args --translation ${t})
    endforeach()
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deploy/${name}.files
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/windeploy.py ${args}
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/scripts/windeploy.py
    COMMENT "Deploying ${name}: ${A_TARGETS} with what they need into deploy/${name}"
    VERBATIM)
  add_custom_target(deploy-${name} ALL DEPENDS ${CMAKE_BINARY_DIR}/deploy/${name}.files)
endfunction()
