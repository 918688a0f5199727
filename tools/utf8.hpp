// utf8.hpp -- what the tool takes for one character, wherever it counts them
// (the matcher's `?`) or shows them (escape()): a code point in well-formed
// UTF-8, or else a single byte.  Overlong forms, surrogates and code points
// past U+10FFFF are not well formed, so each of their bytes is a character.
#ifndef PYX_TOOL_UTF8_HPP
#define PYX_TOOL_UTF8_HPP

#include <cstddef>
#include <string_view>

namespace pyxtool {

struct Character {
    char32_t code;     // the code point, or the byte when !valid
    std::size_t size;  // bytes it takes: 1 to 4, and 1 when !valid
    bool valid;        // whether it is well-formed UTF-8
};

// The character at s[i] (i < s.size()).
inline Character characterAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = byte(0);
    const Character invalid{b0, 1, false};
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t size;
    char32_t code;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        code = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        code = b0 & 0x07;
    } else {
        return invalid;  // a continuation byte, C0/C1 (always overlong) or F5 and above
    }
    if (s.size() - i < size) {
        return invalid;
    }
    for (std::size_t k = 1; k < size; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return invalid;
        }
        code = (code << 6) | (byte(k) & 0x3F);
    }
    if ((size == 3 && code < 0x800) || (size == 4 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return invalid;
    }
    return {code, size, true};
}

}  // namespace pyxtool

#endif  // PYX_TOOL_UTF8_HPP
