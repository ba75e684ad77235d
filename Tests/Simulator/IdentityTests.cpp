// Identity texts of the four brands: which are valid, and what they parse to.
#include "SimulatorCore.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using olmsim::Brand;

// One row of the table that the first test walks. Brand and text go in, and the other fields say
// what isValidIdentity and parseIdentity must answer. When valid is false the test stops after the
// two return values, so key, number, hasKind and kind are mere fillers in such a row.
struct IdentityCase {
    Brand brand;
    const char* text;
    bool valid;
    const char* key;  // expected key when valid
    uint64_t number;
    bool hasKind;
    uint32_t kind;
};

// Both strings must stay above CASES, which stores their c_str() pointers. Namespace-scope objects
// in one source file are constructed in order of definition, so a table placed first would call
// c_str() on strings that do not exist yet.
const std::string LONGEST_SUPREMA(63, 'x');
const std::string TOO_LONG_SUPREMA(64, 'x');

// Rows come in pairs around a limit, such as "127" and "128". Suprema rows expect number 0 because
// their text is not read as a number.
const IdentityCase CASES[] = {
    // Suprema: 1..63 printable ASCII characters, blanks included.
    {Brand::Suprema, "BioMini 0001", true, "BioMini 0001", 0, false, 0},
    {Brand::Suprema, " ", true, " ", 0, false, 0},
    {Brand::Suprema, "~!@#", true, "~!@#", 0, false, 0},
    {Brand::Suprema, LONGEST_SUPREMA.c_str(), true, LONGEST_SUPREMA.c_str(), 0, false, 0},
    {Brand::Suprema, TOO_LONG_SUPREMA.c_str(), false, "", 0, false, 0},
    {Brand::Suprema, "", false, "", 0, false, 0},
    {Brand::Suprema, "tab\there", false, "", 0, false, 0},
    {Brand::Suprema, "caf\xc3\xa9", false, "", 0, false, 0},
    {Brand::Suprema, "del\x7f", false, "", 0, false, 0},
    // Futronic: "0".."127".
    {Brand::Futronic, "0", true, "0", 0, false, 0},
    {Brand::Futronic, "127", true, "127", 127, false, 0},
    {Brand::Futronic, "128", false, "", 0, false, 0},
    {Brand::Futronic, "-1", false, "", 0, false, 0},
    {Brand::Futronic, "+1", false, "", 0, false, 0},
    {Brand::Futronic, "07", false, "", 0, false, 0},
    {Brand::Futronic, " 7", false, "", 0, false, 0},
    {Brand::Futronic, "7 ", false, "", 0, false, 0},
    {Brand::Futronic, "1a", false, "", 0, false, 0},
    {Brand::Futronic, "", false, "", 0, false, 0},
    {Brand::Futronic, "99999999999999999999999", false, "", 0, false, 0},
    // Nitgen: "0".."65535".
    {Brand::Nitgen, "0", true, "0", 0, false, 0},
    {Brand::Nitgen, "65535", true, "65535", 65535, false, 0},
    {Brand::Nitgen, "65536", false, "", 0, false, 0},
    {Brand::Nitgen, "1:2", false, "", 0, false, 0},
    // SecuGen: "0".."4294967295", optionally ":" and a kind.
    {Brand::Secugen, "0", true, "0", 0, false, 0},
    {Brand::Secugen, "4294967295", true, "4294967295", 4294967295u, false, 0},
    {Brand::Secugen, "4294967296", false, "", 0, false, 0},
    {Brand::Secugen, "7:3", true, "7", 7, true, 3},
    {Brand::Secugen, "7:0", true, "7", 7, true, 0},
    {Brand::Secugen, "7:4294967295", true, "7", 7, true, 4294967295u},
    {Brand::Secugen, "7:4294967296", false, "", 0, false, 0},
    {Brand::Secugen, "7:", false, "", 0, false, 0},
    {Brand::Secugen, ":3", false, "", 0, false, 0},
    {Brand::Secugen, "7:3:1", false, "", 0, false, 0},
    {Brand::Secugen, "7:-3", false, "", 0, false, 0},
    {Brand::Secugen, "7:03", false, "", 0, false, 0},
};

TEST(Identity, ValidatesAndParsesEveryBrandsForm) {
    for (const IdentityCase& c : CASES) {
        SCOPED_TRACE(std::string("brand ") + std::to_string(int(c.brand)) + " text \"" + c.text + "\"");
        EXPECT_EQ(olmsim::isValidIdentity(c.brand, c.text), c.valid);
        // A fresh Identity for each row, so that fields left over from the previous row cannot
        // satisfy the comparisons below.
        olmsim::Identity id;
        ASSERT_EQ(olmsim::parseIdentity(c.brand, c.text, &id), c.valid);
        if (!c.valid) continue;
        // The text keeps the whole input while the key drops the kind: "7:3" gives text "7:3", key
        // "7", number 7 and kind 3.
        EXPECT_EQ(id.text, c.text);
        EXPECT_EQ(id.key, c.key);
        EXPECT_EQ(id.number, c.number);
        EXPECT_EQ(id.hasKind, c.hasKind);
        // Without a colon the parser reports kind 0; a default kind is filled in later, by the
        // registry.
        EXPECT_EQ(id.kind, c.kind);
    }
}

TEST(Identity, NullTextIsInvalidForEveryBrand) {
    for (Brand brand : {Brand::Suprema, Brand::Futronic, Brand::Nitgen, Brand::Secugen}) {
        olmsim::Identity id;
        EXPECT_FALSE(olmsim::parseIdentity(brand, nullptr, &id));
        EXPECT_FALSE(olmsim::isValidIdentity(brand, nullptr));
    }
    uint64_t value = 0;
    // The limit and the output pointer are usable here, so the null text is the sole reason to
    // refuse.
    EXPECT_FALSE(olmsim::parseDecimal(nullptr, 10, &value));
    uint32_t idValue = 0;
    bool hasKind = false;
    EXPECT_FALSE(olmsim::parseIdWithKind(nullptr, &idValue, &hasKind, nullptr));
}

TEST(Identity, DecimalParsingStopsExactlyAtTheLimit) {
    uint64_t value = 0;
    EXPECT_TRUE(olmsim::parseDecimal("18446744073709551615", UINT64_MAX, &value));
    EXPECT_EQ(value, UINT64_MAX);
    // This is UINT64_MAX + 1, which wraps to 0 in 64 bits. A parser that added the last digit
    // first and compared with the limit afterwards would accept it.
    EXPECT_FALSE(olmsim::parseDecimal("18446744073709551616", UINT64_MAX, &value));
    EXPECT_TRUE(olmsim::parseDecimal("255", 255, &value));
    EXPECT_FALSE(olmsim::parseDecimal("256", 255, &value));
    // The limit is inclusive, so a limit of 0 still admits "0".
    EXPECT_TRUE(olmsim::parseDecimal("0", 0, &value));
    EXPECT_FALSE(olmsim::parseDecimal("1", 0, &value));
}

TEST(Identity, IdWithKindLeavesKindAloneWithoutColon) {
    uint32_t id = 0;
    // Both outputs start with values that differ from a plain parse result: hasKind must be
    // overwritten with false, while 42 must survive. A caller can therefore load a default kind
    // before the call.
    bool hasKind = true;
    uint32_t kind = 42;
    ASSERT_TRUE(olmsim::parseIdWithKind("9", &id, &hasKind, &kind));
    EXPECT_EQ(id, 9u);
    EXPECT_FALSE(hasKind);
    EXPECT_EQ(kind, 42u);
    ASSERT_TRUE(olmsim::parseIdWithKind("9:5", &id, &hasKind, &kind));
    EXPECT_TRUE(hasKind);
    EXPECT_EQ(kind, 5u);
}

}  // namespace
