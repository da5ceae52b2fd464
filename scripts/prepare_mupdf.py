#!/usr/bin/env python3
"""Readies a copy of Debian's MuPDF source tree, with its third-party
libraries linked in, for MuPDF's own Makefile: to cross-build it for
Windows, or to build it instrumented for fuzzing. Run from the top of that
tree. Each step mends one thing the "+ds" source or MinGW needs:

- jbig2dec's jbig2.h defines `inline` away when it thinks the compiler lacks
  it; MinGW's headers then define their inline functions in every object,
  and the link fails on duplicates. The keyword is kept.
- OpenJPEG's two configuration headers are normally written by its CMake.
- Debian removes the compiled base-14 font files but keeps C dumps of them
  under generated/; the font files are written back from those, dated
  before the dumps so that make does not try to regenerate them.
- The HTML5 parser (gumbo) is not in the archive; the one function of it
  that xml.c needs is replaced by one that says so.
"""
import codecs
import glob
import os
import re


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


def base14_fonts():
    for dump in glob.glob("generated/resources/fonts/urw/*.cff.c"):
        text = open(dump).read()
        body = text.split("[] =", 1)[1].rsplit(";", 2)[0]
        data = b"".join(codecs.escape_decode(s)[0] for s in re.findall(r'"((?:[^"\\]|\\.)*)"', body))
        font = dump[len("generated/"):-len(".c")]
        with open(font, "wb") as f:
            f.write(data)
        made = os.stat(dump)
        os.utime(font, (made.st_atime - 60, made.st_mtime - 60))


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
base14_fonts()
without_html5()
