// Device identities of the four brands: validation and parsing.
#include "SimulatorCore.h"

#include <cstring>

namespace olmsim {

namespace {

// Checks device identity texts against their brand's form and turns them into Identity values.
// parseIdentity picks the rule by brand: a length and character check for Suprema, parseDecimal
// for Futronic and Nitgen, parseIdWithKind for SecuGen. Both number parsers rest on parseRange,
// which works on a pointer range so that the parts around a colon need no copies. No state is kept
// between calls, and results are stored only once the whole text has passed.
constexpr uint64_t FUTRONIC_MAX = 127;
constexpr uint64_t NITGEN_MAX = 65535;
constexpr uint64_t SECUGEN_MAX = 4294967295u;
constexpr std::size_t SUPREMA_MAX_LENGTH = 63;

// Parses the decimal number in [begin, end): digits only, no leading zero
// except "0" itself, at most max.
bool parseRange(const char* begin, const char* end, uint64_t max, uint64_t* out) noexcept {
    if (begin == end) return false;
    if (*begin == '0' && end - begin > 1) return false;
    uint64_t value = 0;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') return false;
        const uint64_t digit = uint64_t(*c - '0');
        // Tested before multiplying, so value never exceeds max or wraps. With max 127 and value
        // 12, digit 7 gives (127 - 7) / 10 = 12 and passes, while digit 8 gives 11 and fails. The
        // first test keeps max - digit from wrapping below zero.
        if (digit > max || value > (max - digit) / 10) return false;  // value * 10 + digit > max
        value = value * 10 + digit;
    }
    if (out != nullptr) *out = value;
    return true;
}

}  // namespace

bool parseDecimal(const char* text, uint64_t max, uint64_t* out) noexcept {
    if (text == nullptr) return false;
    return parseRange(text, text + std::strlen(text), max, out);
}

bool parseIdWithKind(const char* text, uint32_t* id, bool* hasKind, uint32_t* kind) noexcept {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    const char* colon = std::strchr(text, ':');
    uint64_t idValue = 0;
    uint64_t kindValue = 0;
    if (colon == nullptr) {
        if (!parseRange(text, end, SECUGEN_MAX, &idValue)) return false;
    } else {
        if (!parseRange(text, colon, SECUGEN_MAX, &idValue)) return false;
        // The split is at the first colon, so "7:" fails here as an empty range and "7:3:1" fails
        // on the second colon.
        if (!parseRange(colon + 1, end, SECUGEN_MAX, &kindValue)) return false;
    }
    if (id != nullptr) *id = uint32_t(idValue);
    if (hasKind != nullptr) *hasKind = colon != nullptr;
    if (colon != nullptr && kind != nullptr) *kind = uint32_t(kindValue);
    return true;
}

bool parseIdentity(Brand brand, const char* text, Identity* out) noexcept {
    if (text == nullptr) return false;
    Identity parsed;
    switch (brand) {
        case Brand::Suprema: {
            const std::size_t length = std::strlen(text);
            if (length == 0 || length > SUPREMA_MAX_LENGTH) return false;
            for (std::size_t i = 0; i < length; ++i) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                if (c < 0x20 || c > 0x7E) return false;
            }
            break;
        }
        case Brand::Futronic:
            if (!parseDecimal(text, FUTRONIC_MAX, &parsed.number)) return false;
            break;
        case Brand::Nitgen:
            if (!parseDecimal(text, NITGEN_MAX, &parsed.number)) return false;
            break;
        case Brand::Secugen: {
            uint32_t id = 0;
            if (!parseIdWithKind(text, &id, &parsed.hasKind, &parsed.kind)) return false;
            parsed.number = id;
            break;
        }
        default: return false;
    }
    // Validation alone ends before any string is built, so it cannot fail for lack of memory.
    if (out == nullptr) return true;
    // Copying the strings can throw, which would end the process in a noexcept function. *out is
    // still untouched at this point.
    try {
        parsed.text = text;
        parsed.key = brand == Brand::Suprema ? parsed.text : std::to_string(parsed.number);
    } catch (...) {
        return false;
    }
    *out = std::move(parsed);
    return true;
}

}  // namespace olmsim
