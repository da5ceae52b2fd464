# MuPDF: a static library with everything it needs spelled out, or on
# Debian 13 the shared one.
if(WIN32)
  # Cross-built by scripts/build-windows.sh into TARNWICK_WINDOWS_PREFIX,
  # with its third-party libraries inside libmupdf-third.a.
  set(TARNWICK_WINDOWS_PREFIX "" CACHE PATH "Where build-windows.sh put the Windows libraries")
  find_library(ZLIB_STATIC_LIBRARY libz.a REQUIRED)
  add_library(mupdf::mupdf INTERFACE IMPORTED)
  target_include_directories(mupdf::mupdf INTERFACE ${TARNWICK_WINDOWS_PREFIX}/include)
  target_link_libraries(mupdf::mupdf INTERFACE
    ${TARNWICK_WINDOWS_PREFIX}/lib/libmupdf.a ${TARNWICK_WINDOWS_PREFIX}/lib/libmupdf-third.a
    ${TARNWICK_WINDOWS_PREFIX}/lib/libjpeg.a ${ZLIB_STATIC_LIBRARY} Threads::Threads)
  return()
endif()

# MuPDF built from source with its parsing libraries inside
# libmupdf-third.a: the fuzzing build's, instrumented (tests/fuzz/run.sh).
set(TARNWICK_MUPDF_PREFIX "" CACHE PATH "A MuPDF built from source, instead of Debian's")
if(TARNWICK_MUPDF_PREFIX)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET libjpeg zlib)
  add_library(mupdf::mupdf INTERFACE IMPORTED)
  target_include_directories(mupdf::mupdf INTERFACE ${TARNWICK_MUPDF_PREFIX}/include)
  target_link_libraries(mupdf::mupdf INTERFACE
    ${TARNWICK_MUPDF_PREFIX}/lib/libmupdf.a ${TARNWICK_MUPDF_PREFIX}/lib/libmupdf-third.a
    PkgConfig::MUPDF_DEPS m Threads::Threads)
  return()
endif()

find_path(MUPDF_INCLUDE_DIR mupdf/fitz.h REQUIRED)
# OpenJPEG linked statically: MuPDF then supplies its allocation functions,
# so that a JPEG 2000 image's memory counts against the context's budget.
# The shared library would keep its own and allocate whatever a file claims.
find_library(OPENJPEG_STATIC_LIBRARY libopenjp2.a REQUIRED)

# Debian 13 ships MuPDF as a shared library only: linked to it, tarnwick
# draws exactly as that release's mutool and gets Debian's fixes to it. The
# library calls OpenJPEG through its dynamic symbols, which the static copy
# linked into the program takes the place of, as a program's own
# definitions always do; that copy's allocations in turn resolve to
# MuPDF's, which the library exports, so the budget holds as with 12's
# archives. The JPEG 2000 memory-ceiling tests hold us to it.
find_library(MUPDF_STATIC_LIBRARY libmupdf.a)
if(NOT MUPDF_STATIC_LIBRARY)
  find_library(MUPDF_SHARED_LIBRARY NAMES libmupdf.so REQUIRED)
  add_library(mupdf::mupdf INTERFACE IMPORTED)
  target_include_directories(mupdf::mupdf INTERFACE ${MUPDF_INCLUDE_DIR})
  target_link_libraries(mupdf::mupdf INTERFACE ${MUPDF_SHARED_LIBRARY} ${OPENJPEG_STATIC_LIBRARY} m Threads::Threads)
  return()
endif()

# Debian 12's libmupdf-dev ships static archives whose own dependencies are
# not declared anywhere usable, so the whole link line is spelled out here.
find_library(MUPDF_THIRD_LIBRARY NAMES libmupdf-third.a REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET
  freetype2 harfbuzz libjpeg zlib)
find_library(JBIG2DEC_LIBRARY jbig2dec REQUIRED)
# MuJS and Gumbo linked statically too: their shared libraries change names
# between Debian releases (libmujs2 and libgumbo1 in 12, libmujs3 and
# libgumbo3 in 13), and one package must install on both.
find_library(MUJS_STATIC_LIBRARY libmujs.a REQUIRED)
find_library(GUMBO_STATIC_LIBRARY libgumbo.a REQUIRED)
add_library(mupdf::mupdf INTERFACE IMPORTED)
target_include_directories(mupdf::mupdf INTERFACE ${MUPDF_INCLUDE_DIR})
target_link_libraries(mupdf::mupdf INTERFACE
  ${MUPDF_STATIC_LIBRARY} ${MUPDF_THIRD_LIBRARY}
  PkgConfig::MUPDF_DEPS ${JBIG2DEC_LIBRARY} ${MUJS_STATIC_LIBRARY} ${GUMBO_STATIC_LIBRARY} ${OPENJPEG_STATIC_LIBRARY}
  m Threads::Threads)
