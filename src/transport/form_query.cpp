/*
 * Decodes form-encoded query strings into key/value pairs, builds the status and upload records
 * from them, and encodes pairs back. decode_form splits pairs at '&' and '=', and decode_component
 * turns '+' and %XX escapes into bytes. FieldReader then looks each key up across the whole pair
 * list and keeps only its first error, so a record parser reads every field before it reports one
 * message. Numbers and booleans are checked after that lookup, and any value quoted in an error is
 * cut to a short prefix.
 */
#include "transport/form_query.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <optional>

#include "core/protocol.h"
#include "core/text.h"

namespace vobrent::transport {

namespace {

std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 &&
               hex_digit_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A', and `i` skips both digits.
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Runs after every escape is decoded, so a character split over escapes, as in "%C3%A9", is
  // joined before it is checked.
  return lossy_utf8(out);
}

// One record field read from the pairs: the value of `key` when it occurs exactly once.
class FieldReader {
 public:
  explicit FieldReader(const FormPairs& pairs) : pairs_(pairs) {}

  std::optional<std::string> optional(std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
      if (k != key) continue;
      // A second occurrence makes the field read as absent, with the duplicate as its error.
      if (found) return fail(format_text("duplicate field `{}`", key));
      found = v;
    }
    return found;
  }
  std::string required(std::string_view key) {
    auto v = optional(key);
    // A duplicated field is also absent here, but its error is already set.
    if (!v && error_.empty()) fail(format_text("missing field `{}`", key));
    return v.value_or(std::string());
  }
  const std::string& error() const { return error_; }
  std::nullopt_t fail(std::string text) {
    // The first error wins; later failures only return nullopt.
    if (error_.empty()) error_ = std::move(text);
    return std::nullopt;
  }

 private:
  const FormPairs& pairs_;
  std::string error_;
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits only while v <= (UINT64_MAX - d) / 10, so "18446744073709551616" is refused
    // at its last digit.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

FormPairs decode_form(std::string_view query) {
  FormPairs out;
  size_t i = 0;
  // Also runs when `i` equals the size, which yields an empty pair that is skipped; an empty query
  // ends after one pass.
  while (i <= query.size()) {
    size_t end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(i, end - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(decode_component(key), decode_component(value));
    }
    i = end + 1;
  }
  return out;
}

std::string encode_form(const FormPairs& pairs) {
  static constexpr auto kKept =
      boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // Upper-case hex, as in "%2F".
  opts.lower_case = false;
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += boost::urls::encode(k, kKept, opts);
    out += '=';
    out += boost::urls::encode(v, kKept, opts);
  }
  return out;
}

namespace {

// A value quoted in an error: its beginning is enough to recognise it, and an answer that
// repeated a long one whole would be as long.
constexpr size_t QUOTED_VALUE_LIMIT = 64;

std::string_view quoted(std::string_view value) {
  return utf8_prefix(value, QUOTED_VALUE_LIMIT);
}

}  // namespace

Result<StatusQuery> parse_status_query(std::string_view query) {
  const FormPairs pairs = decode_form(query);
  FieldReader r(pairs);
  StatusQuery q;
  q.mid = r.required(MID_KEY);
  q.name = r.required(NAME_KEY);
  if (!r.error().empty()) return make_error(r.error());
  return q;
}

Result<UploadQuery> parse_upload_query(std::string_view query) {
  const FormPairs pairs = decode_form(query);
  FieldReader r(pairs);
  UploadQuery q;
  q.mid = r.required(MID_KEY);
  q.name = r.required(NAME_KEY);
  const std::string size = r.required(SIZE_KEY);
  // Every key is looked up before the error check, so a missing `size` is reported even when
  // `resume` is also wrong.
  const auto resume = r.optional(RESUME_KEY);
  if (!r.error().empty()) return make_error(r.error());
  const auto n = parse_u64(size);
  // Also rejects an empty value, a sign and any digits that overflow.
  if (!n)
    return make_error(format_text("size: invalid digit found in string: \"{}\"", quoted(size)));
  q.size = *n;
  if (resume) {
    // Only the exact lower-case words are accepted.
    if (*resume != "true" && *resume != "false")
      return make_error(format_text("resume: provided string was not `true` or `false`: \"{}\"",
                                    quoted(*resume)));
    q.resume = *resume == "true";
  }
  return q;
}

}  // namespace vobrent::transport
