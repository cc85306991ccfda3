# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work). The programs are linked statically
# against libgcc, libstdc++ and winpthreads: sharetgt.exe needs no extra DLL;
# the Qt programs need the Qt DLLs (and the runtime DLLs those were built
# with), which the deploy step puts beside them (cmake/windeploy.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# pkg-config must not offer the build machine's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Windows 10 APIs (GetIfTable2, CancelIoEx, SIO_KEEPALIVE_VALS, BCrypt).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# The Windows libraries Debian does not ship for mingw (Qt, OpenSSL,
# SQLCipher) live in a cache folder outside the checkout that
# scripts/mingw-deps.sh fills; the same default folder is looked up here.
# QV_MINGW_DEPS (a -D setting or the environment's QV_MINGW_CACHE) points
# elsewhere. Without Qt there, configure with -DQV_BUILD_GUI=OFF.
if(NOT QV_MINGW_DEPS)
  if(DEFINED ENV{QV_MINGW_CACHE} AND NOT "$ENV{QV_MINGW_CACHE}" STREQUAL "")
    set(QV_MINGW_DEPS "$ENV{QV_MINGW_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(QV_MINGW_DEPS "$ENV{XDG_CACHE_HOME}/qvshare-mingw")
  else()
    set(QV_MINGW_DEPS "$ENV{HOME}/.cache/qvshare-mingw")
  endif()
endif()
set(QV_MINGW_DEPS "${QV_MINGW_DEPS}" CACHE PATH "Folder of the mingw builds of Qt and SQLCipher (scripts/mingw-deps.sh)")
# try_compile projects read this toolchain file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_MINGW_DEPS)

if(EXISTS "${QV_MINGW_DEPS}/crypto-mingw/lib/libsqlcipher.a")
  set(QV_MINGW_CRYPTO "${QV_MINGW_DEPS}/crypto-mingw")
endif()
if(EXISTS "${QV_MINGW_DEPS}/qt6-mingw/lib/cmake/Qt6/qt.toolchain.cmake")
  set(QV_MINGW_QT "${QV_MINGW_DEPS}/qt6-mingw")
  # Host tools (moc, rcc, uic) are Debian's qt6-base-dev-tools of the same version.
  set(QT_HOST_PATH /usr CACHE PATH "")
  if(NOT QT_HOST_PATH_CMAKE_DIR)
    file(GLOB _qv_host_qt_tools /usr/lib/*/cmake/Qt6CoreTools)
    list(GET _qv_host_qt_tools 0 _qv_host_qt_tools)
    get_filename_component(_qv_host_qt_cmake "${_qv_host_qt_tools}" DIRECTORY)
    set(QT_HOST_PATH_CMAKE_DIR "${_qv_host_qt_cmake}" CACHE PATH "")
  endif()
  # Qt's own toolchain file adds its prefix to the search paths; it chain-loads
  # nothing, this file is the toolchain.
  unset(QT_CHAINLOAD_TOOLCHAIN_FILE)
  include("${QV_MINGW_QT}/lib/cmake/Qt6/qt.toolchain.cmake")
endif()
