#!/usr/bin/env python3
"""Readies a copy of Debian's MuPDF source tree, with its third-party
libraries linked in, for MuPDF's own Makefile: to cross-build it for
Windows, or to build it instrumented for fuzzing. Run from the top of that
tree, with Debian's libmupdf.a of the same version as the argument. Each
step mends one thing the "+ds" source or MinGW needs:

- jbig2dec's jbig2.h defines `inline` away when it thinks the compiler lacks
  it; MinGW's headers then define their inline functions in every object,
  and the link fails on duplicates. The keyword is kept.
- OpenJPEG's two configuration headers are normally written by its CMake.
- Debian removes the fonts that MuPDF builds in (base 14, CJK, Noto,
  Charis) and makes them again from its own font packages as it builds.
  They are taken here from that build, Debian's libmupdf.a, so that the
  library draws with the very bytes Debian's libmupdf does. The C dumps of
  older base-14 fonts that the source keeps under generated/ are removed,
  so that make dumps these instead.
- The HTML5 parser (gumbo) is not in Debian's archive; the one function of it
  that xml.c needs is replaced by one that says so.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile


def keep_inline():
    path = "thirdparty/jbig2dec/jbig2.h"
    text = open(path).read()
    open(path, "w").write(text.replace("#ifndef inline\n", "#if 0 /* the keyword is kept */\n", 1))


def openjpeg_config():
    lib = "thirdparty/openjpeg/src/lib/openjp2"
    with open(os.path.join(lib, "opj_config.h"), "w") as f:
        f.write("#define OPJ_HAVE_STDINT_H 1\n#define OPJ_VERSION_MAJOR 2\n"
                "#define OPJ_VERSION_MINOR 5\n#define OPJ_VERSION_BUILD 0\n")
    with open(os.path.join(lib, "opj_config_private.h"), "w") as f:
        f.write('#define OPJ_HAVE_INTTYPES_H 1\n#define OPJ_PACKAGE_VERSION "2.5.0"\n'
                "#define OPJ_HAVE_MALLOC_H\n#define OPJ_HAVE__ALIGNED_MALLOC\n")


def builtin_fonts(archive):
    # Each font is one object made by `ld -b binary`: the font's bytes are
    # its .data, and its symbols name the folder it came from.
    members = subprocess.run(["ar", "t", archive], capture_output=True, text=True, check=True).stdout.split()
    fonts = [m for m in members if re.search(r"\.(cff|otf|ttf|ttc)\.o$", m)]
    if not any(m.startswith("NimbusSans-Regular.") for m in fonts):
        raise SystemExit("no built-in fonts in " + archive)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["ar", "x", os.path.abspath(archive)] + fonts, cwd=tmp, check=True)
        for member in fonts:
            obj = os.path.join(tmp, member)
            symbols = subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout
            found = re.search(r"^([0-9a-f]+) A _binary_resources_fonts_([a-z]+)_\w+_size$", symbols, re.M)
            if not found:
                raise SystemExit("%s in %s is not a font's object" % (member, archive))
            font = os.path.join("resources/fonts", found.group(2), member[:-len(".o")])
            subprocess.run(["objcopy", "-O", "binary", "-j", ".data", obj, font], check=True)
            if os.path.getsize(font) != int(found.group(1), 16):
                raise SystemExit("%s: %d bytes, not %d" % (font, os.path.getsize(font), int(found.group(1), 16)))
    for dump in glob.glob("generated/resources/fonts/*/*.c"):
        os.remove(dump)


def without_html5():
    path = "source/fitz/xml.c"
    text = open(path).read()
    text = text.replace("#include <gumbo.h>", "#if FZ_ENABLE_HTML\n#include <gumbo.h>\n#endif", 1)
    start = text.index("/*\n\tParse the contents of buffer into a tree of XML nodes, using the HTML5 syntax.")
    end = text.index("fz_xml *fz_xml_find_dfs(")
    stub = ("#else\nfz_xml *\nfz_parse_xml_from_html5(fz_context *ctx, fz_buffer *buf)\n{\n"
            "\tfz_throw(ctx, FZ_ERROR_GENERIC, \"HTML5 parsing is not built in\");\n}\n#endif\n\n")
    open(path, "w").write(text[:start] + "#if FZ_ENABLE_HTML\n" + text[start:end] + stub + text[end:])


keep_inline()
openjpeg_config()
builtin_fonts(sys.argv[1])
without_html5()
