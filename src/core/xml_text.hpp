#pragma once
/** Text placed in XML attribute values, and the bounds of an XML description. */
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra {

/// `text` (UTF-8) escaped for a double-quoted XML attribute value: & < " become entity
/// references (> may stand as it is), and tab, line feed and carriage return become
/// character references (a parser would otherwise normalise them to spaces). Text
/// without these characters is returned unchanged. Throws std::invalid_argument when
/// the text holds a character that XML 1.0 cannot carry at all (a C0 control other
/// than tab, line feed and carriage return; U+FFFE; U+FFFF).
std::string escape_xml_attribute(std::string_view text);

/// The longest attribute value (its text as it stands between the quotes) a data file's
/// description may hold, and the longest markup (a tag with its attributes, a comment,
/// from `<` to `>`). The parser's time grows faster than the length of one token: a
/// value of 64 MB takes it minutes, 1 MiB milliseconds.
constexpr std::size_t max_xml_attribute = std::size_t(1) << 20;
constexpr std::size_t max_xml_markup = std::size_t(2) << 20;

/// Where an XML text first holds an attribute value longer than `max_value` bytes or a
/// piece of markup longer than `max_markup`: the kind ("an attribute value" or "markup"),
/// the byte it begins at, and its length so far (at least the bound plus one); `what`
/// is empty when there is none. Tokens are told apart as a parser does for well-formed
/// text (a quote inside markup opens a value, `>` outside one closes the markup).
struct XmlTokenBreach {
    const char* what = "";
    std::size_t at = 0, length = 0;
};
XmlTokenBreach find_long_xml_token(std::string_view text, std::size_t max_value = max_xml_attribute,
                                   std::size_t max_markup = max_xml_markup);

}  // namespace kovra
