"""normalize: transliteration to ASCII then lower-casing, checked against the anyascii package."""

import re

import pytest
from anyascii import anyascii
from hypothesis import given, settings
from hypothesis import strategies as st
from tovrin import normalize


def oracle(s):
    """The normalisation written plainly: the transliteration (or the input without one),
    lower-cased."""
    if not s:
        return ""
    a = anyascii(s)
    return a.lower() if a else s.lower()


SCALARS = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
# Characters without a transliteration: the only ones that reach Unicode lower-casing.
UNTRANSLITERABLE = [c for c in SCALARS if not anyascii(c)]


def test_every_character_alone():
    got = list(map(normalize, SCALARS))
    want = list(map(oracle, SCALARS))
    bad = [(f"U+{ord(c):04X}", g, w) for c, g, w in zip(SCALARS, got, want, strict=True) if g != w]
    assert not bad[:20]


# Mixed text: ASCII, Latin, Greek (with final sigma), CJK, astral characters and characters
# without a transliteration, among them combining marks and unassigned code points.
mixed = st.text(
    alphabet=st.one_of(
        st.characters(max_codepoint=0x7F),
        st.characters(min_codepoint=0x80, max_codepoint=0x24F),
        st.sampled_from("ΣσςΑΩİıßǅﬃ"),
        st.characters(exclude_categories=("Cs",)),
        st.sampled_from(UNTRANSLITERABLE),
    )
)
untransliterable = st.text(alphabet=st.sampled_from(UNTRANSLITERABLE), min_size=1)


@settings(max_examples=500)
@given(st.one_of(mixed, untransliterable))
def test_random_text_matches_anyascii(s):
    result = normalize(s)
    assert result == oracle(s)
    assert (result == "") == (s == "")
    if result.isascii():
        assert normalize(result) == result


@pytest.mark.parametrize(
    "name, result",
    [
        ("", ""),
        ("Hello World", "hello world"),
        ("  A  B ", "  a  b "),
        ("C3-PO!", "c3-po!"),
        ("a\x00B\t\r\n", "a\x00b\t\r\n"),
        ("Ærøskøbing", "aeroskobing"),
        ("北京 Beijing", "beijing beijing"),
        ("ΣΟΦΙΑ", "sofia"),
        ("İstanbul", "istanbul"),
        ("Stra\u00dfe €5", "strasse eur5"),
        ("a\u0301B", "ab"),  # the combining mark has no transliteration; the rest does
        ("\u0301", "\u0301"),  # nothing transliterates: the input itself, never empty
        ("\u200b\u0378\U000f0000", "\u200b\u0378\U000f0000"),
    ],
)
def test_examples(name, result):
    assert normalize(name) == result


def test_argument():
    assert normalize(name="X") == "x"
    with pytest.raises(TypeError, match="^" + re.escape("argument 'name': ")):
        normalize(5)
    with pytest.raises(TypeError, match="^" + re.escape("argument 'name': ")):
        normalize(name=b"X")
