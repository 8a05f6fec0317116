# Every library the project links comes from a Debian package installed by
# scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup filesystem thread program_options regex)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)

# Boost.Log is linked dynamically from Debian's shared libraries.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK)
# Property Tree 1.74 includes the old global Bind placeholders and says so on
# every include; keeping them is what it asks for to stay quiet.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS)

# mold links the many test programs several times faster than the default
# linker; any linker works, so it is used only when installed.
find_program(LUMIVANE_MOLD mold)
if(LUMIVANE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# ccache keeps compiled objects across builds and build trees, so rebuilds on
# a developer's or a warm CI machine are fast; used when installed and no
# launcher is given. Its settings for this tree, whatever its own
# configuration says: paths under the source folder hashed relative to it (a
# moved or second checkout hits the same objects), and the precompiled
# headers the libraries and tests include cached, which ccache refuses
# without these sloppiness entries.
find_program(LUMIVANE_CCACHE ccache)
if(LUMIVANE_CCACHE)
  foreach(language C CXX)
    if(NOT CMAKE_${language}_COMPILER_LAUNCHER)
      set(CMAKE_${language}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${LUMIVANE_CCACHE})
    endif()
  endforeach()
endif()
