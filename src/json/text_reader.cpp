/*
 * Parses JSON text by recursive descent over one string view, with pos_ as the shared cursor that
 * the read methods move forward. read_value looks at the first byte and passes on to the object,
 * array, string, literal or number reader; containers call it again one level deeper. enter and
 * next_element drive the element loops, here and in the request reader. Any failure throws a
 * TextError whose text already holds line and column, so nothing returns half-read; parse_json
 * turns it into a returned failure.
 */
#include "json/text_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace velocanto::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a byte that is no hex digit, which read_hex4 turns into a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `pos` (never overlong, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8_length(std::string_view text, std::size_t pos) {
  // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end of
  // the text fails without further bounds checks.
  const auto byte = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
  };
  const auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
    const unsigned b = byte(i);
    return b >= low && b <= high;
  };
  const unsigned lead = byte(0);
  // Leads 0xc0 and 0xc1 could only start overlong forms, so they fall through to 0, as do stray
  // continuation bytes and leads above 0xf4.
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  // A second byte below 0xa0 would be overlong: the value would fit in two bytes.
  if (lead == 0xe0) return continuation(1, 0xa0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) return continuation(1) && continuation(2) ? 3 : 0;
  // From 0xa0 on, the second byte would encode the surrogates U+D800 to U+DFFF.
  if (lead == 0xed) return continuation(1, 0x80, 0x9f) && continuation(2) ? 3 : 0;
  if (lead == 0xf0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xf1 && lead <= 0xf3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  // A second byte of 0x90 would already mean U+110000.
  if (lead == 0xf4) return continuation(1, 0x80, 0x8f) && continuation(2) && continuation(3) ? 4 : 0;
  return 0;
}

// Puts the high bits in the lead byte and six bits in each following one: U+20AC becomes e2 82 ac.
// It does not check for surrogates; read_escape pairs or refuses them before calling.
void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

// For a number literal whose value is out of the double range: true when it is too small (it then reads as zero),
// false when it is too large. Compares the decimal exponent of its first significant digit with zero.
bool underflows(std::string_view literal) {
  std::size_t i = literal.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  bool significant = false;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (literal[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (significant) {
    // The digits before the point were counted from the first non-zero one: 123 counts 3 and has
    // magnitude 2.
    --magnitude;  // 1 digit before the point: 10^0
  } else if (i < literal.size() && literal[i] == '.') {
    // Each zero after the point lowers the magnitude by one, and the first other digit by one
    // more: 0.001 gives -3.
    for (++i; i < literal.size() && literal[i] == '0'; ++i) --magnitude;
    --magnitude;
  }
  while (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') ++i;
  long long exponent = 0;
  if (i < literal.size()) {
    ++i;
    bool negative = false;
    // Indexing is in bounds because read_number has already required a digit after the `e` and its
    // sign.
    if (literal[i] == '+' || literal[i] == '-') negative = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // Further digits are dropped once the exponent reaches 1'000'000'000, which keeps a long run
      // of digits from overflowing it.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Zero is a sufficient dividing line, since literals out of range lie far to either side of
  // 10^0: 1e-400 gives -400, 123e400 gives 402.
  return magnitude + exponent < 0;
}

}  // namespace

void TextReader::fail_through(std::size_t end, std::string_view message) const {
  if (end > text_.size()) end = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw TextError{fmt::format("{} at line {} column {}", message, line, end - line_start)};
}

// Blames the last byte consumed; use it after a whole value, key or escape has been read.
void TextReader::fail_here(std::string_view message) const { fail_through(pos_, message); }
// Blames the byte at pos_, which has been looked at but not consumed.
void TextReader::fail_next(std::string_view message) const { fail_through(pos_ + 1, message); }
void TextReader::fail_eof(std::string_view message) const { fail_through(text_.size(), message); }

void TextReader::skip_ws() {
  while (!at_end()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::optional<char> TextReader::peek_token() {
  skip_ws();
  if (at_end()) return std::nullopt;
  return text_[pos_];
}

// `depth` is the level of this value, 1 for the outermost. Only objects and arrays are checked
// against the limit, in enter.
Json TextReader::read_value(int depth) {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing a value");
  const char c = text_[pos_];
  switch (c) {
    case '{':
      return read_object(depth);
    case '[':
      return read_array(depth);
    case '"':
      return Json(read_string());
    case 't':
      read_literal("true");
      return Json(true);
    case 'f':
      read_literal("false");
      return Json(false);
    case 'n':
      read_literal("null");
      return Json(nullptr);
    default:
      if (c == '-' || is_digit(c)) return read_number();
      fail_next("expected value");
  }
}

// Consumes the opening bracket, and for an empty container the closing one too, then returns
// false. True means an element must follow, so callers run a do-while loop that ends when
// next_element returns false.
bool TextReader::enter(char open, int depth) {
  // Nesting costs call stack because the readers recurse, so the depth is bounded; testing before
  // the bracket is consumed makes the failure point at it.
  if (depth > kMaxDepth) fail_next(fmt::format("recursion limit exceeded (more than {} levels)", kMaxDepth));
  ++pos_;  // `open`
  skip_ws();
  const char close = open == '{' ? '}' : ']';
  if (!at_end() && text_[pos_] == close) {
    ++pos_;
    return false;
  }
  return true;
}

std::string TextReader::read_key() {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (text_[pos_] != '"') fail_next("key must be a string");
  return read_string();
}

void TextReader::read_colon() {
  skip_ws();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (text_[pos_] != ':') fail_next("expected `:`");
  ++pos_;
}

// True after a comma with another element due, false once `close` has been consumed.
bool TextReader::next_element(char close) {
  skip_ws();
  if (at_end()) fail_eof(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  const char c = text_[pos_];
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c != ',') fail_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  ++pos_;
  skip_ws();
  // Without this test, [1,] would be reported by read_value as "expected value".
  if (!at_end() && text_[pos_] == close) fail_next("trailing comma");
  return true;
}

void TextReader::expect_end() {
  skip_ws();
  if (!at_end()) fail_next("trailing characters");
}

Json TextReader::read_object(int depth) {
  Json object = Json::object();
  if (!enter('{', depth)) return object;
  auto& members = object.get_ref<Json::object_t&>();
  do {
    std::string key = read_key();
    read_colon();
    Json value = read_value(depth + 1);
    // A repeated key keeps its last value.
    members.insert_or_assign(std::move(key), std::move(value));
  } while (next_element('}'));
  return object;
}

Json TextReader::read_array(int depth) {
  Json array = Json::array();
  if (!enter('[', depth)) return array;
  do {
    array.push_back(read_value(depth + 1));
  } while (next_element(']'));
  return array;
}

// Expects pos_ at the opening quote, and returns the decoded text with pos_ just past the closing
// one.
std::string TextReader::read_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    // Copy runs of plain printable ASCII at once.
    const std::size_t run = pos_;
    while (!at_end()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++pos_;
    }
    // The run is empty when two escapes or two non-ASCII characters follow each other.
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) fail_eof("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b == '\\') {
      ++pos_;
      read_escape(out);
    } else if (b < 0x20) {
      // A raw line feed or tab is refused; in JSON it has to be written as an escape.
      fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      // Whole sequences are checked and copied, so the result is well-formed UTF-8, which the JSON
      // library's dump requires by default.
      const std::size_t length = utf8_length(text_, pos_);
      if (length == 0) fail_next("invalid UTF-8 in string");
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }
}

// Starts at the byte after the backslash and leaves pos_ after the whole escape.
void TextReader::read_escape(std::string& out) {
  if (at_end()) fail_eof("EOF while parsing a string");
  const char c = text_[pos_];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out.push_back(c);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      ++pos_;
      unsigned code_point = read_hex4();
      // A low surrogate is valid only as the second half of a pair, which is consumed below.
      if (code_point >= 0xdc00 && code_point <= 0xdfff) fail_here("lone trailing surrogate in hex escape");
      if (code_point >= 0xd800 && code_point <= 0xdbff) {
        if (at_end()) fail_eof("EOF while parsing a string");
        // The next escape must follow directly; the bounds test covers a text that ends in a
        // single backslash.
        if (text_[pos_] != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
          fail_here("lone leading surrogate in hex escape");
        pos_ += 2;
        const unsigned low = read_hex4();
        if (low < 0xdc00 || low > 0xdfff) fail_here("lone leading surrogate in hex escape");
        code_point = 0x10000 + ((code_point - 0xd800) << 10) + (low - 0xdc00);
      }
      append_utf8(out, code_point);
      // read_hex4 has already moved past the digits, so the step below, meant for one-letter
      // escapes, must be skipped.
      return;
    }
    default:
      fail_next("invalid escape");
  }
  ++pos_;
}

unsigned TextReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail_eof("EOF while parsing a string");
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) fail_next("invalid escape");
    value = value << 4 | static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

// Fails at the first differing byte. What follows is not checked: in `truex` the x is left for the
// caller's next step to refuse.
void TextReader::read_literal(std::string_view literal) {
  for (const char expected : literal) {
    if (at_end()) fail_eof("EOF while parsing a value");
    if (text_[pos_] != expected) fail_next("invalid literal");
    ++pos_;
  }
}

// Checks the JSON grammar by hand before converting, because from_chars also accepts forms such as
// 01 and 1. that JSON forbids.
Json TextReader::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const auto digits = [&] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  if (at_end()) fail_eof("EOF while parsing a value");
  // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) fail_next("invalid number");
  } else if (is_digit(text_[pos_])) {
    digits();
  } else {
    fail_next("invalid number");
  }
  const std::size_t integer_end = pos_;
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_next("invalid number");
    digits();
    is_float = true;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_next("invalid number");
    digits();
    is_float = true;
  }

  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (std::size_t i = negative ? start + 1 : start; i < integer_end; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests before multiplying, so magnitude cannot wrap: 18446744073709551615 still fits, while
      // a last digit of 6 does not and the number is read as floating point below.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    // Stored as unsigned, which read_id relies on.
    if (fits && !negative) return Json(magnitude);
    // The negative range reaches one further than the positive, to -2^63. The value is negated in
    // unsigned arithmetic, where 0 - 5 wraps to 2^64 - 5 and converts to -5, so the lowest value
    // does not overflow.
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // -0 has no integer form and is read as the floating-point -0.0.
    if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude)
      return Json(static_cast<std::int64_t>(0 - magnitude));
  }

  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports too large and too small with the same code and leaves `value` unset, so the
  // literal itself has to decide: 1e400 fails, 1e-400 reads as zero.
  if (ec == std::errc::result_out_of_range) {
    if (!underflows(literal)) fail_here("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != literal.data() + literal.size()) {
    fail_here("invalid number");
  }
  return Json(value);
}

// Reads a text holding exactly one value; `1 2` fails in expect_end. TextError goes no further
// than this function.
Expected<Json, std::string> parse_json(std::string_view text) {
  try {
    TextReader reader(text);
    Json value = reader.read_value(1);
    reader.expect_end();
    return value;
  } catch (TextError& error) {
    return unexpected(std::move(error.text));
  }
}

}  // namespace velocanto::json
