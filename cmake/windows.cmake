# Windows build settings, included by the top-level CMakeLists.txt when WIN32.
#
# Cross-builds (mingw-w64 on Linux) run their tests under Wine: every test
# command and the GoogleTest discovery go through build/wine-run.sh, which
# keeps a scratch Wine prefix inside the build folder.

if(CMAKE_CROSSCOMPILING)
  # The runtime DLLs of Debian's mingw-w64 (posix thread model), which the Qt
  # DLLs need beside them.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                  OUTPUT_VARIABLE _qv_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_qv_gcc_dir "${_qv_libstdcxx}" DIRECTORY)
  set(QV_MINGW_RUNTIME_DIRS ${_qv_gcc_dir} /usr/${QV_MINGW_PREFIX}/lib)
  # Qt's translation catalogues (.qm) are the same files on every system.
  find_path(QV_QT_TRANSLATIONS_DIR qtbase_zh_CN.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  # Programs run under Wine from the build tree find the Qt and runtime DLLs
  # where they were built (Qt finds its plugins from where its DLLs are).
  set(QV_WINE_DLL_DIRS ${QV_MINGW_RUNTIME_DIRS})
  if(QV_MINGW_QT)
    list(PREPEND QV_WINE_DLL_DIRS ${QV_MINGW_QT}/bin)
  endif()
  list(TRANSFORM QV_WINE_DLL_DIRS PREPEND "Z:")
  string(REPLACE "/" "\\" QV_WINE_PATH "${QV_WINE_DLL_DIRS}")

  find_program(QV_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  if(NOT QV_WINE64)
    find_program(QV_WINE64 NAMES wine64 wine)
  endif()
  find_program(QV_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  if(NOT QV_WINESERVER)
    find_program(QV_WINESERVER NAMES wineserver)
  endif()
  if(QV_WINE64)
    set(QV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the test runs")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE @ONLY)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  else()
    message(STATUS "wine64 not found: the Windows tests are built but cannot run here")
  endif()
  # Discovery at test time, so a build never needs Wine.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

  # GoogleTest from the sources Debian's googletest package ships.
  if(QV_BUILD_TESTS AND NOT TARGET GTest::gtest_main)
    set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
    if(NOT EXISTS ${QV_GTEST_SOURCE}/CMakeLists.txt)
      message(FATAL_ERROR "GoogleTest sources not found in ${QV_GTEST_SOURCE} (apt-get install googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # Its CMakeLists.txt defines the GTest:: names the tests link.
    add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  endif()

  # Header-only libraries come from the build machine's packages: only their
  # own folder is put on the include path, never /usr/include as a whole.
  if(EXISTS /usr/include/nlohmann/json.hpp)
    file(COPY /usr/include/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/host-headers)
    file(READ /usr/include/nlohmann/json.hpp QV_JSON_HPP LIMIT 4000)
    string(REGEX MATCH "version ([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${QV_JSON_HPP}")
    set(QV_JSON_VERSION ${CMAKE_MATCH_1})
    if(NOT QV_JSON_VERSION)
      set(QV_JSON_VERSION 3.0.0)
    endif()
    set(CMAKE_FIND_PACKAGE_REDIRECTS_DIR ${CMAKE_BINARY_DIR}/CMakeFiles/pkgRedirects)
    file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config.cmake
         "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
         "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
         "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES\n"
         "                        ${CMAKE_BINARY_DIR}/host-headers)\n"
         "endif()\n")
    file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/nlohmann_json-config-version.cmake
         "set(PACKAGE_VERSION ${QV_JSON_VERSION})\n"
         "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
         "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
         "else()\n"
         "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
         "endif()\n")
  endif()
endif()

# The Win32 platform layer's system libraries.
set(QV_WIN32_LIBS ws2_32 iphlpapi bcrypt advapi32 shell32 user32 ntdll)

if(CMAKE_CROSSCOMPILING)
  # No build-machine folder in the programs: __FILE__ and the like name the
  # source by its path in the repository.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

  # SQLCipher and the OpenSSL it encrypts with, static, from the mingw cache
  # (scripts/mingw-deps.sh): the same library version and feature flags as
  # Debian's libsqlcipher, so records files move between the two systems.
  if(QV_MINGW_CRYPTO AND NOT TARGET QvMingw::SQLCipher)
    add_library(QvMingw::SQLCipher INTERFACE IMPORTED)
    set_target_properties(QvMingw::SQLCipher PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${QV_MINGW_CRYPTO}/include/sqlcipher;${QV_MINGW_CRYPTO}/include"
      INTERFACE_COMPILE_DEFINITIONS SQLITE_HAS_CODEC
      INTERFACE_LINK_LIBRARIES "${QV_MINGW_CRYPTO}/lib/libsqlcipher.a;${QV_MINGW_CRYPTO}/lib/libcrypto.a;ws2_32;crypt32;user32;advapi32")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows-programs.cmake)
