#pragma once
/** Text placed in XML attribute values. */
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

}  // namespace kovra
