#!/usr/bin/python3
"""Generates the character tables of the text functions.

    /usr/bin/python3 scripts/gen_text_tables.py

Writes, from data files of Debian packages (never typed by hand):
  lib/unicode_tables.inc         from unicode-data (/usr/share/unicode): decimal
                                 digits, digits, word characters, printable
                                 characters, case mappings, Cased and
                                 Case_Ignorable
  lib/html_entities.inc          the HTML5 named character references, from the
                                 table that python3's html.entities module ships,
                                 and the windows-1252 replacements of numeric
                                 references (glibc charmap CP1252, locales)
  lib/platform/cp850_table.inc   code page 850, from the glibc charmap of the
                                 locales package (/usr/share/i18n/charmaps)

The outputs are committed; run this again only to move to newer data.
"""

import gzip
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UCD = "/usr/share/unicode"
CHARMAPS = "/usr/share/i18n/charmaps"


def read_ucd_version():
    with open(os.path.join(UCD, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        first = f.readline()
    # "# DerivedCoreProperties-15.0.0.txt"
    return first.strip().split("-")[-1].replace(".txt", "")


def read_unicode_data():
    """Yields (code point, fields) for every assigned code point."""
    path = os.path.join(UCD, "UnicodeData.txt")
    with open(path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split(";") for line in f if line.strip()]
    i = 0
    while i < len(rows):
        fields = rows[i]
        cp = int(fields[0], 16)
        if fields[1].endswith(", First>"):
            last = int(rows[i + 1][0], 16)
            for c in range(cp, last + 1):
                yield c, fields
            i += 2
            continue
        yield cp, fields
        i += 1


def read_property(filename, wanted):
    """The code points that have property `wanted` in a UCD property file."""
    result = set()
    with open(os.path.join(UCD, filename), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = [x.strip() for x in line.split(";")[:2]]
            if prop != wanted:
                continue
            if ".." in cps:
                a, b = cps.split("..")
                result.update(range(int(a, 16), int(b, 16) + 1))
            else:
                result.add(int(cps, 16))
    return result


def ranges(cps):
    """Sorted, merged (first, last) ranges of a set of code points."""
    out = []
    for cp in sorted(cps):
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def emit_ranges(lines, name, cps):
    rs = ranges(cps)
    lines.append(f"inline constexpr Range {name}[] = {{")
    for i in range(0, len(rs), 6):
        chunk = rs[i:i + 6]
        lines.append("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in chunk))
    lines.append("};")
    lines.append("")


def delta_runs(mapping):
    """Compresses a code point -> code point mapping into runs of
    (first, last, stride, delta): every stride-th code point from first to last
    maps to itself plus delta."""
    items = sorted(mapping.items())
    runs = []
    i = 0
    while i < len(items):
        cp, to = items[i]
        delta = to - cp
        best = (cp, cp, 1, delta, 1)
        for stride in (1, 2):
            j = i + 1
            last = cp
            while j < len(items) and items[j][0] == last + stride and items[j][1] - items[j][0] == delta:
                last = items[j][0]
                j += 1
            count = j - i
            if count > best[4]:
                best = (cp, last, stride, delta, count)
        runs.append(best[:4])
        i += best[4]
    return runs


def emit_case_runs(lines, name, mapping):
    runs = delta_runs(mapping)
    lines.append(f"inline constexpr CaseRun {name}[] = {{")
    for i in range(0, len(runs), 4):
        chunk = runs[i:i + 4]
        lines.append("    " + " ".join(f"{{0x{a:X}, 0x{b:X}, {s}, {d}}}," for a, b, s, d in chunk))
    lines.append("};")
    lines.append("")


def c_string(s):
    """A C++ string literal holding the UTF-8 bytes of s."""
    out = []
    for b in s.encode("utf-8"):
        if 0x20 <= b < 0x7F and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def gen_unicode():
    decimal = {}
    digit = set()
    word = {ord("_")}
    printable = set()
    lower = {}
    upper = {}
    for cp, f in read_unicode_data():
        cat = f[2]
        if cat == "Nd":
            decimal[cp] = int(f[6])
        if f[7] != "":
            digit.add(cp)
        if cat[0] in "LN":
            word.add(cp)
        if cat not in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs") or cp == 0x20:
            printable.add(cp)
        if f[12]:
            upper[cp] = int(f[12], 16)
        if f[13]:
            lower[cp] = int(f[13], 16)
    # Decimal digits come in runs of ten; keep (first, last, value of first).
    dec_runs = []
    for cp in sorted(decimal):
        if dec_runs and dec_runs[-1][1] + 1 == cp and decimal[cp] == decimal[dec_runs[-1][1]] + 1:
            dec_runs[-1][1] = cp
        else:
            dec_runs.append([cp, cp, decimal[cp]])

    # Unconditional full case mappings (SpecialCasing lines without a condition).
    special_lower = {}
    special_upper = {}
    with open(os.path.join(UCD, "SpecialCasing.txt"), encoding="utf-8") as fh:
        for line in fh:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split(";")]
            if len(parts) > 4 and parts[4]:
                continue  # conditional (language or context)
            cp = int(parts[0], 16)
            lo = [int(x, 16) for x in parts[1].split()]
            up = [int(x, 16) for x in parts[3].split()]
            if lo != [cp] and len(lo) != 1:
                special_lower[cp] = lo
            if up != [cp] and len(up) != 1:
                special_upper[cp] = up

    cased = read_property("DerivedCoreProperties.txt", "Cased")
    case_ignorable = read_property("DerivedCoreProperties.txt", "Case_Ignorable")

    lines = [
        "// Generated by scripts/gen_text_tables.py from the Unicode Character",
        f"// Database {read_ucd_version()} (Debian package unicode-data). Do not edit.",
        "// Included by lib/unicode.cpp only.",
        "",
        "// (first, last, value of first): decimal digits (general category Nd).",
        "inline constexpr DecimalRun kDecimal[] = {",
    ]
    for i in range(0, len(dec_runs), 5):
        chunk = dec_runs[i:i + 5]
        lines.append("    " + " ".join(f"{{0x{a:X}, 0x{b:X}, {v}}}," for a, b, v in chunk))
    lines += ["};", ""]
    lines.append("// Numeric type Decimal or Digit.")
    emit_ranges(lines, "kDigit", digit)
    lines.append("// Letters (L*), numbers (N*) and the low line.")
    emit_ranges(lines, "kWord", word)
    lines.append("// Not a control, format, surrogate, private-use, unassigned or")
    lines.append("// separator character; the blank is printable.")
    emit_ranges(lines, "kPrintable", printable)
    lines.append("// The Cased and Case_Ignorable properties (final sigma).")
    emit_ranges(lines, "kCased", cased)
    emit_ranges(lines, "kCaseIgnorable", case_ignorable)
    lines.append("// Simple case mappings: every stride-th code point of [first, last]")
    lines.append("// maps to itself plus delta.")
    emit_case_runs(lines, "kToLower", lower)
    emit_case_runs(lines, "kToUpper", upper)
    lines.append("// Unconditional full case mappings to several code points.")
    for name, table in (("kSpecialLower", special_lower), ("kSpecialUpper", special_upper)):
        lines.append(f"inline constexpr SpecialCase {name}[] = {{")
        for cp in sorted(table):
            lines.append(f"    {{0x{cp:X}, {c_string(''.join(map(chr, table[cp])))}}},")
        lines.append("};")
        lines.append("")
    return "\n".join(lines)


def gen_entities():
    from html.entities import html5

    names = sorted(html5, key=lambda n: n.encode("ascii"))
    lines = [
        "// Generated by scripts/gen_text_tables.py from the HTML5 named character",
        "// references as python3's html.entities module ships them. Do not edit.",
        "// Sorted by name (byte order); names with and without the final \";\".",
        "// Included by lib/txt.cpp only.",
        "",
        f"inline constexpr std::size_t kMaxEntityName = {max(len(n) for n in names)};",
        "",
        "inline constexpr Entity kEntities[] = {",
    ]
    for n in names:
        lines.append(f"    {{{c_string(n)}, {c_string(html5[n])}}},")
    lines += ["};", ""]
    # Numeric references to 0x80..0x9F stand for what these bytes are in
    # windows-1252 (0: no replacement, the control character stays).
    cp1252 = read_charmap("CP1252")
    lines.append("// The replacements of numeric references 0x80..0x9F: windows-1252, from the")
    lines.append("// glibc charmap CP1252 (Debian package locales); 0 for none.")
    lines.append("inline constexpr char16_t kWindows1252[32] = {")
    for i in range(0x80, 0xA0, 8):
        lines.append("    " + " ".join(f"0x{cp1252[b]:04X}," if b in cp1252 else "0," for b in range(i, i + 8)))
    lines += ["};", ""]
    return "\n".join(lines)


def read_charmap(name):
    """byte -> code point of a single-byte glibc charmap (undefined bytes absent)."""
    table = {}
    with gzip.open(os.path.join(CHARMAPS, name + ".gz"), "rt", encoding="ascii", errors="replace") as f:
        in_map = False
        for line in f:
            if line.startswith("CHARMAP"):
                in_map = True
                continue
            if line.startswith("END CHARMAP"):
                break
            if not in_map or not line.startswith("<U"):
                continue
            parts = line.split()
            table[int(parts[1][2:], 16)] = int(parts[0][2:-1], 16)
    return table


def gen_cp850():
    table = read_charmap("IBM850")
    if sorted(table) != list(range(256)):
        sys.exit("IBM850 charmap does not define all 256 bytes")
    lines = [
        "// Generated by scripts/gen_text_tables.py from the glibc charmap IBM850",
        "// (Debian package locales). Do not edit.",
        "// The code point of every byte of code page 850.",
        "",
        "inline constexpr char16_t kCp850[256] = {",
    ]
    for i in range(0, 256, 8):
        lines.append("    " + " ".join(f"0x{table[b]:04X}," for b in range(i, i + 8)))
    lines += ["};", ""]
    return "\n".join(lines)


def write(rel, text):
    path = os.path.join(ROOT, rel)
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    print("wrote", rel)


def main():
    write("lib/unicode_tables.inc", gen_unicode())
    write("lib/html_entities.inc", gen_entities())
    write("lib/platform/cp850_table.inc", gen_cp850())


if __name__ == "__main__":
    main()
