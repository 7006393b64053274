// SPDX-License-Identifier: MIT
// normalize, its lower-case table lookup and the synonym splitter.
#include "text/normalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/synonyms.hpp"
#include "text/translit_table.hpp"

namespace tovrin {
namespace {

// UTF-8 text written as itself.
std::string u8(std::u8string_view s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

TEST(Normalize, LowerCasesAsciiAndKeepsEverythingElse) {
    EXPECT_EQ(normalize(""), "");
    EXPECT_EQ(normalize("Hello World"), "hello world");
    EXPECT_EQ(normalize("  A  B "), "  a  b ");
    EXPECT_EQ(normalize("C3-PO!"), "c3-po!");
    EXPECT_EQ(normalize(std::string("A\0B\t\r\n", 6)), std::string("a\0b\t\r\n", 6));
    EXPECT_EQ(normalize("@[`{ AZaz09"), "@[`{ azaz09");  // neighbours of the letter ranges
}

TEST(Normalize, TransliteratesEveryNonAsciiCharacterInPlace) {
    EXPECT_EQ(normalize(u8(u8"Ærøskøbing")), "aeroskobing");
    EXPECT_EQ(normalize(u8(u8"北京 Beijing")), "beijing beijing");
    EXPECT_EQ(normalize(u8(u8"Straße")), "strasse");
    EXPECT_EQ(normalize(u8(u8"İstanbul")), "istanbul");
    EXPECT_EQ(normalize(u8(u8"ΣΟΦΙΑ")), "sofia");
    EXPECT_EQ(normalize(u8(u8"Ⅻ")), "xii");
    // A character without a transliteration drops out when another has one.
    EXPECT_EQ(normalize(u8(u8"a\u0301B")), "ab");
    // Non-ASCII after a long ASCII run, past the small-string buffer.
    EXPECT_EQ(normalize(u8(u8"Ünïcödé ABCDEFGHIJKLMNOPQRSTUVWXYZ €5")),
              "unicode abcdefghijklmnopqrstuvwxyz eur5");
    EXPECT_EQ(normalize(u8(u8"ABCDEFGHIJKLMNOPQRSTUVWXYZМ")), "abcdefghijklmnopqrstuvwxyzm");
}

TEST(Normalize, LongTextOfLongTransliterations) {
    // Far more output than input, past any fixed buffer.
    std::string text = "X", want = "x";
    for (int i = 0; i < 300; ++i) {
        text += u8(u8"🤞Ǆ");
        want += ":fingers_crossed:dz";
    }
    EXPECT_EQ(normalize(text), want);
}

TEST(Normalize, UntransliterableTextIsLowerCasedItself) {
    for (std::u8string_view s : {u8"\u0301", u8"\u200b\u0301\U000F0000"})
        EXPECT_EQ(normalize(u8(s)), u8(s));
}

TEST(Normalize, AsciiResultIsAFixedPoint) {
    for (std::u8string_view s : {u8"Hello World", u8"Ærøskøbing", u8"€ 5 Ⅻ 🤞"}) {
        std::string once = normalize(u8(s));
        EXPECT_EQ(normalize(once), once) << once;
    }
}

TEST(Normalize, CutSequenceStaysInBounds) {
    // Not valid UTF-8: nothing is read past the end and the result is not empty.
    EXPECT_EQ(normalize("ab\xC3"), "ab");
    EXPECT_EQ(normalize("\xE5\x8C"), "\xE5\x8C");
    EXPECT_EQ(normalize("\xF4\x90\x80\x80"), "\xF4\x90\x80\x80");  // beyond U+10FFFF
}

TEST(Normalize, LowerTableMapsToLongerText) {
    // U+0130 -> U+0069 U+0307 and U+03A9 -> U+03C9, with unmapped characters copied.
    const std::string pool = u8(u8"i\u0307ω");
    const translit::LowerCase table[] = {{0x130, 0, 3}, {0x3A9, 3, 2}};
    std::string out = "x";
    translit::lower_by_table(u8(u8"İ\u0301Ωİ"), table, pool.data(), out);
    EXPECT_EQ(out, u8(u8"xi\u0307\u0301ωi\u0307"));
    out.clear();
    translit::lower_by_table(u8(u8"Ω") + "\xC4", table, pool.data(), out);
    EXPECT_EQ(out, u8(u8"ω") + "\xC4");
}

TEST(SynonymSplitter, CutsAtEverySeparatorAndNormalisesEachPiece) {
    struct Case {
        std::u8string_view field;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {u8"A;;;B", {"a", "b"}},
        {u8"a", {"a"}},
        {u8"", {""}},
        {u8"a;;;", {"a", ""}},
        {u8";;;a", {"", "a"}},
        {u8";;;;;;", {"", "", ""}},
        {u8"a;;;;b", {"a", ";b"}},
        {u8"a;;b", {"a;;b"}},
        {u8"x ;;; y", {"x ", " y"}},
        {u8"ÉTÉ;;;\u0301", {"ete", u8(u8"\u0301")}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = {"name"};
        split_synonyms(u8(c.field), names);
        std::vector<std::string> want = {"name"};
        want.insert(want.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, want) << u8(c.field);
    }
}

}  // namespace
}  // namespace tovrin
