// Query strings of the transfer routes: decoding as HTML form data into the routes' records, and
// encoding for the sender.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vobrent::transport {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded as browsers parse it: pairs split at "&" (empty ones
// skipped), key and value at the first "=", "+" read as a space, valid %XX escapes decoded and
// any other "%" kept, the result read as UTF-8 with ill-formed bytes replaced by U+FFFD.
FormPairs decode_form(std::string_view query);

// The WHATWG form serializer: letters, digits and *-._ stay, a space becomes "+", every other
// byte "%XX" (upper-case hexadecimal); pairs joined by "&".
std::string encode_form(const FormPairs& pairs);

struct StatusQuery {
  std::string mid;
  std::string name;
};

struct UploadQuery {
  std::string mid;
  std::string name;
  std::uint64_t size = 0;
  bool resume = false;
};

// The error text is the decoder's (what a 400 answer quotes): a missing key, a key given twice,
// or a value that does not parse. Other keys are ignored.
Result<StatusQuery> parse_status_query(std::string_view query);
Result<UploadQuery> parse_upload_query(std::string_view query);

}  // namespace vobrent::transport
