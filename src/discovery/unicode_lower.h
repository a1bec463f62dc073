// The Unicode default lower-case mapping of UTF-8 text, used to sort device names.
#pragma once

#include <string>
#include <string_view>

namespace vobrent::discovery {

// The full lower-case form: every code point's lower-case mapping (Unicode 14.0, all planes),
// the one unconditional multi-character mapping (U+0130 to "i" U+0307) and the Final_Sigma
// rule (a capital sigma that ends a word becomes U+03C2). No language-specific tailoring.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_unicode(std::string_view text);

}  // namespace vobrent::discovery
