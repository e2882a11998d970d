/*
 * Escapes text for XML attribute values, and scans a finished XML text for tokens too long to hand
 * to a parser. The two functions share no state and work byte by byte, which suits UTF-8 because
 * the bytes of a multibyte character never equal an ASCII delimiter. Each makes a single pass and
 * stops at the first offence.
 */
#include "core/xml_text.hpp"

#include <cstdio>
#include <stdexcept>

namespace kovra {
namespace {

[[noreturn]] void refuse(std::string_view text, const char* what) {
    throw std::invalid_argument("the text '" + std::string(text) + "' holds " + what +
                                ", which an XML description cannot store");
}

}  // namespace

std::string escape_xml_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\t': out += "&#9;"; continue;
            case '\n': out += "&#10;"; continue;
            case '\r': out += "&#13;"; continue;
            default: break;
        }
        if (u < 0x20) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", u);
            refuse(text, (std::string("the control character ") + code).c_str());
        }
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters either.
        if (u == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
            refuse(text, "a noncharacter (U+FFFE or U+FFFF)");
        out += c;
    }
    return out;
}

XmlTokenBreach find_long_xml_token(std::string_view text, std::size_t max_value, std::size_t max_markup) {
    std::size_t markup = std::string_view::npos, value = std::string_view::npos;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (markup == std::string_view::npos) {
            if (c == '<') markup = i;
            continue;
        }
        // Tested before the byte is classified: with a bound of 4, "<ab>" passes and "<abc>" is
        // reported at its fifth byte.
        if (i - markup >= max_markup) return {"markup", markup, i - markup + 1};
        if (quote) {
            if (c == quote) quote = 0;
            else if (i - value >= max_value) return {"an attribute value", value, i - value + 1};
        } else if (c == '"' || c == '\'') {
            quote = c;
            value = i + 1;
        } else if (c == '>') {
            markup = std::string_view::npos;
        }
    }
    return {};
}

}  // namespace kovra
