// SPDX-License-Identifier: MIT
// normalize, its lower-case table lookup and the synonym splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/normalize.hpp"
#include "utils/synonyms.hpp"
#include "utils/translit_table.hpp"

namespace tovrin {
namespace {

TEST(Normalize, LowerCasesAsciiAndKeepsEverythingElse) {
    EXPECT_EQ(normalize(""), "");
    EXPECT_EQ(normalize("Hello World"), "hello world");
    EXPECT_EQ(normalize("  A  B "), "  a  b ");
    EXPECT_EQ(normalize("C3-PO!"), "c3-po!");
    EXPECT_EQ(normalize(std::string("A\0B\t\r\n", 6)), std::string("a\0b\t\r\n", 6));
    EXPECT_EQ(normalize("@[`{ AZaz09"), "@[`{ azaz09");  // neighbours of the letter ranges
}

TEST(Normalize, TransliteratesEveryNonAsciiCharacterInPlace) {
    EXPECT_EQ(normalize("\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing"), "aeroskobing");  // Ærøskøbing
    EXPECT_EQ(normalize("\xE5\x8C\x97\xE4\xBA\xAC Beijing"), "beijing beijing");  // 北京
    EXPECT_EQ(normalize("Stra\xC3\x9F" "e"), "strasse");
    EXPECT_EQ(normalize("\xC4\xB0stanbul"), "istanbul");  // İ has a transliteration
    EXPECT_EQ(normalize("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"), "sofia");  // ΣΟΦΙΑ
    EXPECT_EQ(normalize("\xE2\x85\xAB"), "xii");                                // Ⅻ
    // A character without a transliteration drops out when another has one.
    EXPECT_EQ(normalize("a\xCC\x81" "B"), "ab");
    // Non-ASCII after a long ASCII run, past the small-string buffer.
    EXPECT_EQ(normalize("\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 ABCDEFGHIJKLMNOPQRSTUVWXYZ \xE2\x82\xAC" "5"),
              "unicode abcdefghijklmnopqrstuvwxyz eur5");
    EXPECT_EQ(normalize("ABCDEFGHIJKLMNOPQRSTUVWXYZ\xD0\x9C"), "abcdefghijklmnopqrstuvwxyzm");
}

TEST(Normalize, UntransliterableTextIsLowerCasedItself) {
    EXPECT_EQ(normalize("\xCC\x81"), "\xCC\x81");  // U+0301 alone
    EXPECT_EQ(normalize("\xE2\x80\x8B\xCC\x81\xF3\xB0\x80\x80"), "\xE2\x80\x8B\xCC\x81\xF3\xB0\x80\x80");
}

TEST(Normalize, AsciiResultIsAFixedPoint) {
    for (const char* s : {"Hello World", "\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing", "\xE2\x82\xAC 5 \xE2\x85\xAB"}) {
        std::string once = normalize(s);
        EXPECT_EQ(normalize(once), once) << s;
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
    const char pool[] = "i\xCC\x87\xCF\x89";
    const translit::LowerCase table[] = {{0x130, 0, 3}, {0x3A9, 3, 2}};
    std::string out = "x";
    translit::lower_by_table("\xC4\xB0\xCC\x81\xCE\xA9\xC4\xB0", table, pool, out);
    EXPECT_EQ(out, "xi\xCC\x87\xCC\x81\xCF\x89i\xCC\x87");
    out.clear();
    translit::lower_by_table("\xCE\xA9\xC4", table, pool, out);
    EXPECT_EQ(out, "\xCF\x89\xC4");
}

TEST(SynonymSplitter, CutsAtEverySeparatorAndNormalisesEachPiece) {
    struct Case {
        const char* field;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"A;;;B", {"a", "b"}},   {"a", {"a"}},           {"", {""}},
        {"a;;;", {"a", ""}},     {";;;a", {"", "a"}},    {";;;;;;", {"", "", ""}},
        {"a;;;;b", {"a", ";b"}}, {"a;;b", {"a;;b"}},     {"x ;;; y", {"x ", " y"}},
        {"\xC3\x89T\xC3\x89;;;\xCC\x81", {"ete", "\xCC\x81"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names = {"name"};
        split_synonyms(c.field, names);
        std::vector<std::string> want = {"name"};
        want.insert(want.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, want) << c.field;
    }
}

}  // namespace
}  // namespace tovrin
