# Builds the Windows deliverables (restoreagent.exe, inputshim.dll, ...) with mingw-w64 as a
# sub-build of the normal build, whenever the cross compiler is installed.
# LUMIVANE_WINDOWS_BUILD_DIR names the sub-build's tree; the target
# `windows_deliverables` builds it. It is not part of the default build: the
# tests that run the deliverables depend on it (and then it runs its build
# every time, so source changes reach it), and `make test` builds it in one of
# its build trees only.
include(ExternalProject)

find_program(LUMIVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)

set(LUMIVANE_WINDOWS_BUILD_DIR ${CMAKE_BINARY_DIR}/windows)
set(LUMIVANE_RESTOREAGENT_EXE "")
# inputshim.dll, inputshim-test.exe and the stand-ins of their wine test.
set(LUMIVANE_HID_BRIDGE_WINDOWS_DIR "")

if(LUMIVANE_MINGW_CXX AND NOT WIN32)
  set(LUMIVANE_RESTOREAGENT_EXE ${LUMIVANE_WINDOWS_BUILD_DIR}/restoreagent/restoreagent.exe)
  set(LUMIVANE_HID_BRIDGE_WINDOWS_DIR ${LUMIVANE_WINDOWS_BUILD_DIR}/hid_bridge)
  # The sub-build compiles through the same launcher (ccache) as this one.
  string(REPLACE ";" "|" c_launcher "${CMAKE_C_COMPILER_LAUNCHER}")
  string(REPLACE ";" "|" cxx_launcher "${CMAKE_CXX_COMPILER_LAUNCHER}")
  ExternalProject_Add(windows_deliverables
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/windows-deliverables
    BINARY_DIR ${LUMIVANE_WINDOWS_BUILD_DIR}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-toolchain.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DLUMIVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DCMAKE_C_COMPILER_LAUNCHER=${c_launcher}
      -DCMAKE_CXX_COMPILER_LAUNCHER=${cxx_launcher}
    LIST_SEPARATOR |
    # Two jobs, as every build on the shared machine.
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j 2
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${LUMIVANE_RESTOREAGENT_EXE}
      ${LUMIVANE_HID_BRIDGE_WINDOWS_DIR}/inputshim.dll ${LUMIVANE_HID_BRIDGE_WINDOWS_DIR}/inputshim-test.exe)
endif()
