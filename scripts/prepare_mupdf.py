#!/usr/bin/env python3
"""Readies a copy of Debian's MuPDF source tree, with its third-party
libraries linked in, for MuPDF's own Makefile: to cross-build it for
Windows, or to build it instrumented for fuzzing. Run from the top of that
tree, with Debian's libmupdf.a (Debian 12) or libmupdf.so (Debian 13) of the
same version as the argument. Each
step mends one thing the "+ds" source or MinGW needs:

- jbig2dec's jbig2.h defines `inline` away when it thinks the compiler lacks
  it; MinGW's headers then define their inline functions in every object,
  and the link fails on duplicates. The keyword is kept.
- MuPDF 1.25's time.c writes a 64-bit constant with MSVC's own suffix,
  which MinGW's GCC does not know; it is written the standard way.
- OpenJPEG's two configuration headers are normally written by its CMake.
- Debian removes the fonts that MuPDF builds in (base 14, CJK, Noto,
  Charis) and makes them again from its own font packages as it builds.
  They are taken here from that build, Debian's libmupdf, so that the
  library draws with the very bytes Debian's libmupdf does. The C dumps of
  older base-14 fonts that the source keeps under generated/ are removed,
  so that make dumps these instead.
- MuPDF 1.25 includes a header made from each of its character maps, which
  its `generate` target makes and its `libs` target does not ask for: they
  are made here as that target makes them.
- The HTML5 parser (gumbo) is not in Debian's archive; the one function of it
  that xml.c needs is replaced by one that says so, where MuPDF (1.21) does
  not leave it out itself.
- MuPDF's threads queue on its one allocation lock: it is left out where the
  allocator needs none, and the counts of paths, PDF objects and glyphs,
  which only their own keep and drop functions change, are changed
  atomically instead of under it.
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


def fonts_in_archive(archive, tmp):
    """{path under resources/fonts: bytes} from a static libmupdf.a, where
    each font is one object made by `ld -b binary`: the font's bytes are its
    .data, and its symbols name the folder it came from."""
    members = subprocess.run(["ar", "t", archive], capture_output=True, text=True, check=True).stdout.split()
    members = [m for m in members if re.search(r"\.(cff|otf|ttf|ttc)\.o$", m)]
    subprocess.run(["ar", "x", os.path.abspath(archive)] + members, cwd=tmp, check=True)
    fonts = {}
    for member in members:
        obj = os.path.join(tmp, member)
        symbols = subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout
        found = re.search(r"^([0-9a-f]+) A _binary_resources_fonts_([a-z]+)_\w+_size$", symbols, re.M)
        if not found:
            raise SystemExit("%s in %s is not a font's object" % (member, archive))
        data = os.path.join(tmp, member + ".data")
        subprocess.run(["objcopy", "-O", "binary", "-j", ".data", obj, data], check=True)
        font = open(data, "rb").read()
        if len(font) != int(found.group(1), 16):
            raise SystemExit("%s: %d bytes, not %d" % (member, len(font), int(found.group(1), 16)))
        fonts[os.path.join(found.group(2), member[:-len(".o")])] = font
    return fonts


def fonts_in_shared_library(library, tmp):
    """{path under resources/fonts: bytes} from a shared libmupdf.so (Debian
    13 has no archive), where the fonts lie in .data between the symbols
    that `ld -b binary` made for each. Those symbols keep the file's name
    with '-' and '.' turned into '_'; MuPDF's build finds the fonts by
    folder and makes the very same symbols of a file named with '_', so the
    file is named so."""
    symbols = subprocess.run(["nm", "-D", library], capture_output=True, text=True, check=True).stdout
    starts = dict((m.group(2), int(m.group(1), 16)) for m in
                  re.finditer(r"^([0-9a-f]+) D _binary_resources_fonts_(\w+)_start$", symbols, re.M))
    sizes = dict((m.group(2), int(m.group(1), 16)) for m in
                 re.finditer(r"^([0-9a-f]+) A _binary_resources_fonts_(\w+)_size$", symbols, re.M))
    sections = subprocess.run(["objdump", "-h", library], capture_output=True, text=True, check=True).stdout
    data = re.search(r"^\s*\d+ \.data\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sections, re.M)
    if not data:
        raise SystemExit("no .data in " + library)
    size, address, offset = (int(data.group(i), 16) for i in (1, 2, 3))
    fonts = {}
    with open(library, "rb") as f:
        for name, start in starts.items():
            found = re.fullmatch(r"([a-z]+)_(\w+)_(cff|otf|ttf|ttc)", name)
            if not found or name not in sizes or not address <= start <= start + sizes[name] <= address + size:
                raise SystemExit("%s in %s is not a font in .data" % (name, library))
            f.seek(offset + start - address)
            fonts[os.path.join(found.group(1), found.group(2) + "." + found.group(3))] = f.read(sizes[name])
    return fonts


def builtin_fonts(library):
    with tempfile.TemporaryDirectory() as tmp:
        if library.endswith(".a"):
            fonts = fonts_in_archive(library, tmp)
        else:
            fonts = fonts_in_shared_library(library, tmp)
    if not any(os.path.basename(f).replace("-", "_").startswith("NimbusSans_Regular.") for f in fonts):
        raise SystemExit("no built-in fonts in " + library)
    for path, font in fonts.items():
        with open(os.path.join("resources/fonts", path), "wb") as f:
            f.write(font)
    for dump in glob.glob("generated/resources/fonts/*/*.c"):
        os.remove(dump)


def portable_constants():
    path = "source/fitz/time.c"
    text = open(path).read()
    open(path, "w").write(text.replace("11644473600000000Ui64", "11644473600000000ULL"))


def cmap_headers():
    if not any('#include "cmaps/' in open(c, errors="replace").read() for c in glob.glob("source/pdf/*.c")):
        return
    os.makedirs("source/pdf/cmaps", exist_ok=True)
    for cmap in sorted(glob.glob("resources/cmaps/*")):
        with open("source/pdf/cmaps/%s.h" % os.path.basename(cmap), "w") as out:
            subprocess.run(["python3", "scripts/cmapdump.py", cmap], stdout=out, check=True)


def without_html5():
    path = "source/fitz/xml.c"
    text = open(path).read()
    if "#if FZ_ENABLE_HTML_ENGINE\n#include <gumbo.h>" in text:
        return  # MuPDF 1.25 leaves it out itself without its HTML engine
    text = text.replace("#include <gumbo.h>", "#if FZ_ENABLE_HTML\n#include <gumbo.h>\n#endif", 1)
    start = text.index("/*\n\tParse the contents of buffer into a tree of XML nodes, using the HTML5 syntax.")
    end = text.index("fz_xml *fz_xml_find_dfs(")
    stub = ("#else\nfz_xml *\nfz_parse_xml_from_html5(fz_context *ctx, fz_buffer *buf)\n{\n"
            "\tfz_throw(ctx, FZ_ERROR_GENERIC, \"HTML5 parsing is not built in\");\n}\n#endif\n\n")
    open(path, "w").write(text[:start] + "#if FZ_ENABLE_HTML\n" + text[start:end] + stub + text[end:])


# context.h's counting functions, with the count changed atomically.
ATOMIC_KEEP = """static inline void *
{function}(fz_context *ctx FZ_UNUSED, void *p, {kind} *refs)
{{
	if (p)
	{{
		{kind} v = __atomic_load_n(refs, __ATOMIC_RELAXED);
		while (v > 0 && !__atomic_compare_exchange_n(refs, &v, ({kind})(v + 1), 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			;
	}}
	return p;
}}
"""
ATOMIC_DROP = """static inline int
{function}(fz_context *ctx FZ_UNUSED, void *p, {kind} *refs)
{{
	if (p)
	{{
		{kind} v = __atomic_load_n(refs, __ATOMIC_RELAXED);
		while (v > 0 && !__atomic_compare_exchange_n(refs, &v, ({kind})(v - 1), 1, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			;
		return v == 1;
	}}
	return 0;
}}
"""


GLYPH_COUNTS_BEFORE = """fz_glyph *
fz_keep_glyph(fz_context *ctx, fz_glyph *glyph)
{
	return fz_keep_storable(ctx, &glyph->storable);
}

void
fz_drop_glyph(fz_context *ctx, fz_glyph *glyph)
{
	fz_drop_storable(ctx, &glyph->storable);
}
"""
GLYPH_COUNTS = (ATOMIC_KEEP.format(function="keep_glyph_count", kind="int")
                + ATOMIC_DROP.format(function="drop_glyph_count", kind="int") + """
fz_glyph *
fz_keep_glyph(fz_context *ctx, fz_glyph *glyph)
{
	return keep_glyph_count(ctx, glyph, glyph ? &glyph->storable.refs : NULL);
}

void
fz_drop_glyph(fz_context *ctx, fz_glyph *glyph)
{
	if (drop_glyph_count(ctx, glyph, glyph ? &glyph->storable.refs : NULL))
		glyph->storable.drop(ctx, &glyph->storable);
}
""")


def left_as_it_is(what, path):
    print("prepare_mupdf.py: %s differs from what is looked for in %s: left as it is" % (what, path))


def replace_or_say(path, text, old, new, what):
    if old not in text:
        left_as_it_is(what, path)
        return text
    return text.replace(old, new, 1)


def fewer_locks():
    path = "include/mupdf/fitz/context.h"
    text = open(path).read()
    for function, kind, template in [("fz_keep_imp8", "int8_t", ATOMIC_KEEP), ("fz_drop_imp8", "int8_t", ATOMIC_DROP),
                                     ("fz_keep_imp16", "int16_t", ATOMIC_KEEP), ("fz_drop_imp16", "int16_t", ATOMIC_DROP)]:
        found = re.search(r"static inline (void \*|int)\n%s\(.*?\n\}\n" % function, text, re.S)
        if found is None or "fz_lock(ctx, FZ_LOCK_ALLOC);" not in found.group(0):
            left_as_it_is(function, path)
            continue
        text = text[:found.start()] + template.format(function=function, kind=kind) + text[found.end():]
    open(path, "w").write(text)
    # Glyphs are counted by those who draw them and by the glyph cache, never
    # by the store.
    path = "source/fitz/glyph.c"
    text = open(path).read()
    open(path, "w").write(replace_or_say(path, text, GLYPH_COUNTS_BEFORE, GLYPH_COUNTS, "the counting of glyphs"))
    # Only these kinds: their counts are changed nowhere but in their keep
    # and drop functions.
    for source, field in [("source/fitz/path.c", "path->refs"), ("source/pdf/pdf-object.c", "obj->refs"),
                          ("source/fitz/glyph.c", "storable.refs")]:
        changed = [line for line in open(source) if re.search(r"(\+\+|--)\s*%s|%s\s*(\+\+|--|[-+]=)" % (re.escape(field), re.escape(field)), line)]
        if changed:
            raise SystemExit("%s changes %s itself: %s" % (source, field, changed[0].strip()))

    path = "source/fitz/memory.c"
    text = open(path).read()
    for call, result in [("p = ctx->alloc.malloc(ctx->alloc.user, size);", "p"),
                         ("q = ctx->alloc.realloc(ctx->alloc.user, p, size);", "q")]:
        old = "\tfz_lock(ctx, FZ_LOCK_ALLOC);\n\tdo {\n\t\t%s" % call
        new = "\t%s\n\tif (%s != NULL)\n\t\treturn %s;\n%s" % (call, result, result, old)
        text = replace_or_say(path, text, old, new, "an allocation")
    text = replace_or_say(path, text,
                          "\t\tfz_lock(ctx, FZ_LOCK_ALLOC);\n\t\tctx->alloc.free(ctx->alloc.user, p);\n\t\tfz_unlock(ctx, FZ_LOCK_ALLOC);\n",
                          "\t\tctx->alloc.free(ctx->alloc.user, p);\n", "fz_free")
    open(path, "w").write(text)


keep_inline()
portable_constants()
openjpeg_config()
builtin_fonts(sys.argv[1])
cmap_headers()
without_html5()
fewer_locks()
