# SPDX-License-Identifier: MIT
"""Generates the C++ tables of normalize from the pinned anyascii package and str.lower.

Usage: python tools/gen_translit.py <out.cpp>

Emits, for src/text/translit_table.hpp:
- the lower-cased transliteration of every non-ASCII code point: a per-256-block index into
  blocks of 256 packed entries (offset << 8 | length) into one pool of ASCII bytes; every block
  without a transliteration shares the all-empty block 0;
- the full lower-case mapping of exactly the characters whose transliteration is empty, the only
  ones that normalize lower-cases by Unicode rules.

Every assumption the C++ makes is checked here; a broken one fails the build. The output depends
only on the anyascii tables and on the case mappings of untransliterable characters, and is written
in code point order, so it is the same on every run with the same inputs.
"""

import random
import sys

import anyascii

ANYASCII_VERSION = "0.3.3"
MAX_CP = 0x110000
BLOCKS = MAX_CP >> 8
MAX_OFFSET = (1 << 24) - 1
MAX_LENGTH = 255  # the 8-bit length field; translit_table.hpp's kMaxPiece is checked below
POOL_PADDING = 16  # translit_table.hpp's kPoolPadding


def fail(message):
    sys.exit(f"gen_translit.py: {message}")


def check(condition, message):
    if not condition:
        fail(message)


def is_surrogate(cp):
    return 0xD800 <= cp <= 0xDFFF


def scalar_values():
    return (cp for cp in range(MAX_CP) if not is_surrogate(cp))


def check_library():
    version = getattr(anyascii, "__version__", None)
    check(
        version == ANYASCII_VERSION,
        f"anyascii {ANYASCII_VERSION} is required, found {version}; "
        f"pip install anyascii=={ANYASCII_VERSION}",
    )
    # The C++ transliterates character by character: the library must do the same. Each block's
    # characters in a row, then random mixed strings.
    tr = anyascii.anyascii
    for block in range(BLOCKS):
        s = "".join(chr(cp) for cp in range(block << 8, (block + 1) << 8) if not is_surrogate(cp))
        check(
            tr(s) == "".join(tr(c) for c in s),
            f"transliteration is not per character in block {block:#x}",
        )
    rng = random.Random(20240601)
    pools = [
        range(0x80),
        range(0x80, 0x800),
        range(0x800, 0xD800),
        range(0xE000, 0x10000),
        range(0x10000, MAX_CP),
    ]
    for _ in range(2000):
        s = "".join(chr(rng.choice(rng.choice(pools))) for _ in range(rng.randrange(1, 12)))
        check(tr(s) == "".join(tr(c) for c in s), f"transliteration is not per character for {s!r}")
    for cp in range(0x80):
        check(tr(chr(cp)) == chr(cp), f"ASCII character {cp:#x} is not copied unchanged")


def transliterations():
    """The lower-cased transliteration of every non-ASCII scalar value, by code point."""
    out = {}
    for cp in scalar_values():
        if cp < 0x80:
            continue
        t = anyascii.anyascii(chr(cp))
        check(t.isascii(), f"transliteration of U+{cp:04X} is not ASCII: {t!r}")
        check(len(t) <= MAX_LENGTH, f"transliteration of U+{cp:04X} is longer than {MAX_LENGTH}")
        # normalize only ever uses the transliteration lower-cased (ASCII, so only A-Z change)
        out[cp] = t.lower()
    return out


def build_pool(strings):
    """One string holding every distinct piece; a piece inside an earlier one is not repeated."""
    pool, offsets = "", {}
    for s in sorted(set(strings), key=lambda x: (-len(x), x)):
        at = pool.find(s)
        if at < 0:
            at = len(pool)
            pool += s
        offsets[s] = at
    check(len(pool) <= MAX_OFFSET, "the transliteration pool does not fit a 24-bit offset")
    return pool, offsets


def lower_cases(trans):
    """(code point, UTF-8 of its lower case) for every untransliterable character that has one."""
    empty = [cp for cp, t in trans.items() if not t]
    # Only text made of these characters is lower-cased by Unicode rules. The C++ maps them one by
    # one, without context: Python's only contextual rule is Final_Sigma on U+03A3, and U+0130 has
    # the only multi-character lower case of SpecialCasing; both must be transliterable.
    for cp in (0x03A3, 0x0130):
        check(
            trans[cp] != "",
            f"U+{cp:04X} has no transliteration: the C++ does not handle its lower case",
        )
    chars = "".join(chr(cp) for cp in empty)
    check(
        chars.lower() == "".join(c.lower() for c in chars),
        "lower-casing of untransliterable characters depends on context",
    )
    table = []
    for cp in empty:
        lower = chr(cp).lower()
        if lower != chr(cp):
            utf8 = lower.encode("utf-8")
            check(
                len(utf8) <= MAX_LENGTH,
                f"lower case of U+{cp:04X} is longer than {MAX_LENGTH} bytes",
            )
            table.append((cp, utf8))
    return table


def c_string(data, width=96):
    """Adjacent C string literals for `data` (bytes), octal escapes outside printable ASCII."""
    lines, line = [], []
    n = 0
    for b in data:
        if b in (0x22, 0x5C):
            piece = "\\" + chr(b)
        elif 0x20 <= b < 0x7F:
            piece = chr(b)
        else:
            piece = f"\\{b:03o}"
        line.append(piece)
        n += len(piece)
        if n >= width:
            lines.append('"' + "".join(line) + '"')
            line, n = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n    ".join(lines)


def c_numbers(values, per_line=12):
    rows = [
        ", ".join(str(v) for v in values[i : i + per_line]) for i in range(0, len(values), per_line)
    ]
    return ",\n    ".join(rows)


def generate():
    check_library()
    trans = transliterations()
    pool, offsets = build_pool(t for t in trans.values() if t)

    block_of = [0] * BLOCKS
    entries = [0] * 256  # block 0: no transliteration anywhere
    for block in range(BLOCKS):
        row = [0] * 256
        for lo in range(256):
            t = trans.get((block << 8) | lo, "")
            if t:
                row[lo] = (offsets[t] << 8) | len(t)
        if any(row):
            block_of[block] = len(entries) // 256
            entries.extend(row)
    check(len(entries) // 256 <= 0xFFFF, "too many blocks for a 16-bit block index")

    lower = lower_cases(trans)
    lower_pool = b"".join(utf8 for _, utf8 in lower)
    lower_entries, at = [], 0
    for cp, utf8 in lower:
        lower_entries.append(f"{{{cp:#x}, {at}, {len(utf8)}}}")
        at += len(utf8)

    out = []
    out.append("// SPDX-License-Identifier: MIT")
    out.append(
        f"// Generated by tools/gen_translit.py from anyascii {ANYASCII_VERSION}; do not edit."
    )
    out.append('#include "text/translit_table.hpp"')
    out.append("")
    out.append("namespace tovrin::translit {")
    out.append("")
    longest = max(len(t) for t in trans.values())
    out.append(
        f'static_assert({longest} <= kMaxPiece, "a transliteration is longer than kMaxPiece");'
    )
    out.append(f'static_assert({POOL_PADDING} >= kPoolPadding, "the pool is not padded enough");')
    out.append("")
    out.append(f"const uint16_t kBlockIndex[{BLOCKS}] = {{\n    {c_numbers(block_of, 16)}}};")
    out.append("")
    out.append(f"const uint32_t kEntries[{len(entries)}] = {{\n    {c_numbers(entries)}}};")
    out.append("")
    # Padding lets the C++ copy a short piece as 16 bytes at once.
    padded = pool.encode("ascii") + bytes(POOL_PADDING)
    out.append(f"const char kPool[{len(padded) + 1}] =\n    {c_string(padded)};")
    out.append("")
    # One unused entry keeps the array non-empty when no character needs a mapping.
    out.append(f"const size_t kLowerCount = {len(lower)};")
    out.append(
        f"const LowerCase kLower[{len(lower) + 1}] = {{\n    "
        + ",\n    ".join(lower_entries + ["{0, 0, 0}"])
        + "};"
    )
    out.append(f"const char kLowerPool[{len(lower_pool) + 1}] =\n    {c_string(lower_pool)};")
    out.append("")
    out.append("}  // namespace tovrin::translit")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        fail("usage: gen_translit.py <out.cpp>")
    text = generate()
    with open(sys.argv[1], "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
