/*
 * Reads JSON text into a Json tree and writes a tree back out as compact text, with a helper that
 * turns a double into number text. parseJson runs a one-pass recursive-descent Parser over a
 * string_view. document calls value, which looks at the first character and hands off to object,
 * array, string, number or a literal. All of them move the shared cursor pos and add to a running
 * estimate of the tree's size. The first failure records its offset and message, and every caller
 * returns false at once. Writing walks the tree with appendJson, escaping strings through
 * appendString, while numbers go out as the text they were read with.
 */
#include "vault/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace sealkeep::vault {
namespace {

// Accepts only the four whitespace bytes JSON allows. isBlank reuses it, so a form feed or
// vertical tab is not blank.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A strict RFC 8259 reader. Errors name the byte offset and what was wrong
// there, never the text itself: the text may be a secret. Numbers keep
// their text as sent ("-0" and "1.50" included). The tree it builds is
// bounded in depth (freeing or printing it recurses) and in the memory it
// takes, so a hostile answer cannot make the tool grow without end.
struct Parser {
  // A top-level array or object is depth 1, so 1000 nested brackets pass and a 1001st fails.
  static constexpr int kMaxDepth = 1000;
  // An estimate of the tree's heap use, on the high side: an array element
  // counts three times (a growing vector holds up to twice its size, and
  // the old block while it moves), an object member its map node as well.
  static constexpr size_t kMaxTreeBytes = size_t{32} << 20;
  static constexpr size_t kArrayElementCost = 3 * sizeof(Json);
  // The 64 bytes stand for the map node the comment above counts. A key longer than kShortText is
  // charged again, through chargeText, when string reads it.
  static constexpr size_t kMemberCost = sizeof(Json) + sizeof(std::string) + 64;
  // Applies to string and number text alike. Anything longer pays its length plus 32.
  static constexpr size_t kShortText = 15;  // kept inside the string itself

  // Not owned: the caller's buffer must outlive the parser, as parseJson's argument does.
  std::string_view text;
  size_t pos = 0;
  size_t treeBytes = 0;
  // failedAt and failure are set only through fail. failure stays null while nothing has gone
  // wrong.
  size_t failedAt = 0;
  const char* failure = nullptr;

  // Returns false so callers can write return fail(...). Every caller returns on false straight
  // away, so the failure reported is the first one recorded.
  bool fail(size_t at, const char* what) {
    failedAt = at;
    failure = what;
    return false;
  }
  bool atEnd() const { return pos >= text.size(); }
  // Unchecked: every caller tests atEnd first.
  char peek() const { return text[pos]; }

  // Fails at offset at as soon as the running total passes kMaxTreeBytes (32 MiB), so parsing
  // stops instead of building further.
  bool charge(size_t bytes, size_t at) {
    treeBytes += bytes;
    if (treeBytes > kMaxTreeBytes) return fail(at, "document too large to hold in memory");
    return true;
  }
  // For example, a 10-byte text costs nothing and a 20-byte one costs 52.
  bool chargeText(size_t length, size_t at) { return length <= kShortText || charge(length + 32, at); }

  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos;
  }

  // The root Json is charged before anything is read. After the value only whitespace may follow,
  // so {"a":1} x fails at the x.
  bool document(Json& out) {
    if (!charge(sizeof(Json), 0) || !value(out, 0)) return false;
    skipSpace();
    if (!atEnd()) return fail(pos, "unexpected character after the top-level value");
    return true;
  }

  // depth is the depth of the enclosing container; scalars do not raise it. For true, false and
  // null the value is set before the word is checked, but a misspelled word fails the whole parse
  // anyway.
  bool value(Json& out, int depth) {
    skipSpace();
    if (atEnd()) return fail(pos, "unexpected end of input");
    switch (peek()) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': return string(out.value.emplace<std::string>());
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default:
        // A leading '+' or '.' falls through to the error, because JSON numbers start only with a
        // minus sign or a digit.
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail(pos, "unexpected character looking for the beginning of a value");
    }
  }

  // The members of an object or the elements of an array, `pos` at the
  // opening bracket; `element` reads one of them.
  template <typename Element>
  bool sequence(int depth, char close, const char* afterElement, Element element) {
    // Checked before the opening bracket is consumed, so the error offset points at the bracket
    // that is one level too deep.
    if (depth > kMaxDepth) return fail(pos, "exceeded max depth");
    ++pos;
    skipSpace();
    // Only an immediate close makes an empty container. A close right after a comma reaches
    // element instead, which fails, so [1,] is rejected.
    if (!atEnd() && peek() == close) {
      ++pos;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      skipSpace();
      if (atEnd()) return fail(pos, "unexpected end of input");
      if (peek() == close) {
        ++pos;
        return true;
      }
      // afterElement names the container kind. For example, [1 2] fails at the 2 with the array
      // message.
      if (peek() != ',') return fail(pos, afterElement);
      ++pos;
    }
  }

  bool object(Json& out, int depth) {
    // emplace discards whatever out held and returns a reference into it. members stays valid for
    // the whole sequence because out is not reassigned during it.
    JsonObject& members = out.value.emplace<JsonObject>();
    return sequence(depth, '}', "unexpected character after an object member", [&] {
      skipSpace();
      if (atEnd()) return fail(pos, "unexpected end of input");
      if (peek() != '"') return fail(pos, "unexpected character looking for the beginning of an object key");
      const size_t keyAt = pos;
      std::string key;
      // The member is charged only after its key has been read. keyAt makes a size failure point
      // at the key's opening quote.
      if (!string(key) || !charge(kMemberCost, keyAt)) return false;
      skipSpace();
      if (atEnd()) return fail(pos, "unexpected end of input");
      if (peek() != ':') return fail(pos, "unexpected character after an object key");
      ++pos;
      // A repeated key keeps the later value.
      Json& member = members[std::move(key)];
      // Clears an earlier value of a repeated key, so the new value is read into an empty slot.
      member = Json();
      return value(member, depth);
    });
  }

  bool array(Json& out, int depth) {
    JsonArray& elements = out.value.emplace<JsonArray>();
    // Each element is charged before emplace_back adds its slot, so an array over budget stops
    // before it grows again.
    return sequence(depth, ']', "unexpected character after an array element",
                    [&] { return charge(kArrayElementCost, pos) && value(elements.emplace_back(), depth); });
  }

  // Rechecks the first letter, then matches byte by byte from pos. nul fails with end of input,
  // and nulx fails at the x.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (atEnd()) return fail(pos, "unexpected end of input");
      if (peek() != c) return fail(pos, "invalid literal");
      ++pos;
    }
    return true;
  }

  // False when no digit is at pos. The caller then reports the offset where a digit was needed.
  bool digits() {
    const size_t start = pos;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos;
    return pos > start;
  }

  // Reads a minus sign, then a lone 0 or a run of digits, then an optional fraction and exponent.
  // After a 0 no further digit is read: 01 ends the number at 0, and the caller fails at the 1.
  // Text such as -1.50e+2 is kept exactly as sent.
  bool number(Json& out) {
    const size_t start = pos;
    if (peek() == '-') ++pos;
    // A minus sign with nothing after it.
    if (atEnd()) return fail(pos, "unexpected end of input");
    if (peek() == '0') {
      ++pos;
    } else if (!digits()) {
      return fail(pos, "invalid number: a digit must follow the minus sign");
    }
    if (!atEnd() && peek() == '.') {
      ++pos;
      if (!digits()) return fail(pos, "invalid number: a digit must follow the decimal point");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos;
      if (!digits()) return fail(pos, "invalid number: a digit must follow the exponent mark");
    }
    // Charged by the length of its text: the 30-digit number in the tests costs 62 bytes.
    if (!chargeText(pos - start, start)) return false;
    JsonNumber& number = out.value.emplace<JsonNumber>();
    number.text.assign(text.substr(start, pos - start));
    // Whatever reads the number as a double must get a finite one.
    if (std::isinf(std::strtod(number.text.c_str(), nullptr))) return fail(start, "number out of range");
    return true;
  }

  // Both letter cases count. Any other byte gives -1.
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; `pos` is at the first.
  bool hex4(char32_t& out) {
    // For example, the digits 00e9 build up as 0x0, 0x0, 0xe, then 0xe9.
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return fail(pos, "unexpected end of input");
      const int digit = hexValue(peek());
      if (digit < 0) return fail(pos, "invalid \\u escape in string");
      out = (out << 4) | static_cast<char32_t>(digit);
      ++pos;
    }
    return true;
  }

  // Chooses one to four bytes by range: 0xe9 gives 0xc3 0xa9. escape passes only code points up to
  // 0x10ffff, with surrogates already combined or refused.
  static void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }

  bool escape(std::string& out) {
    // Most escape errors point at the backslash. Bad hex digits are reported by hex4 at the digit
    // itself.
    const size_t at = pos;
    ++pos;  // the backslash
    if (atEnd()) return fail(pos, "unexpected end of input");
    const char kind = peek();
    ++pos;
    switch (kind) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(at, "invalid escape in string");
    }
    char32_t c = 0;
    if (!hex4(c)) return false;
    // A low surrogate that does not follow a high one fails.
    if (c >= 0xdc00 && c <= 0xdfff) return fail(at, "unpaired surrogate escape in string");
    if (c >= 0xd800 && c <= 0xdbff) {
      char32_t low = 0;
      // substr stops at the end of text, so a high surrogate at the very end fails here without
      // reading past the text.
      if (text.substr(pos, 2) != "\\u") return fail(at, "unpaired surrogate escape in string");
      pos += 2;
      if (!hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(at, "unpaired surrogate escape in string");
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUtf8(out, c);
    return true;
  }

  // `pos` is at the opening quote.
  bool string(std::string& out) {
    const size_t start = pos;
    // The text up to the closing quote bounds the decoded length: reserve it
    // once, rather than let the string grow by doubling.
    size_t end = start + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // The scan steps over two bytes at each backslash, so an escaped quote does not end it. A
    // trailing backslash can leave end one past the text, hence the min. The charge covers the
    // opening quote and the raw contents.
    if (!chargeText(std::min(end, text.size()) - start, start)) return false;
    out.clear();
    out.reserve(std::min(end, text.size()) - start - 1);
    ++pos;
    for (;;) {
      if (atEnd()) return fail(pos, "unexpected end of input");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return fail(pos, "control character in string");
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos;
      } else {
        // decodeUtf8 marks bytes that do not decode with length zero. Valid sequences are copied
        // unchanged.
        const Utf8Char decoded = decodeUtf8(text, pos);
        if (decoded.length == 0) return fail(pos, "invalid UTF-8 in string");
        out.append(text.substr(pos, decoded.length));
        pos += decoded.length;
      }
    }
  }
};

void appendCodepoint(std::string& out, unsigned cp) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xf]);
}

// Strings are escaped the way Vault's own clients write them: HTML-sensitive
// characters and the two JavaScript line separators as \u escapes, invalid
// UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decodeUtf8(s, i);
    const unsigned cp = c.codePoint;
    const size_t n = c.length;
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped even though JSON allows these characters raw.
      case '<': case '>': case '&': case 0x2028: case 0x2029: appendCodepoint(out, cp); break;
      default:
        if (cp < 0x20) {
          appendCodepoint(out, cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

// Recurses with no depth check of its own; trees from parseJson are depth-bounded. Numbers print
// their stored text, so 1.50 and 1E+2 come back unchanged. Object members come out in the order
// the object container iterates them, not the order they were read.
void appendJson(std::string& out, const Json& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out.push_back(',');
            appendJson(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, key);
            out.push_back(':');
            appendJson(out, member);
          }
          out.push_back('}');
        }
      },
      value.value);
}

}  // namespace

// Null when this is not an object or the key is absent. The key is copied into a std::string for
// the map lookup.
const Json* Json::find(std::string_view key) const {
  const JsonObject* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// Variant equality: values of different kinds are unequal, and values of the same kind compare
// their contents.
bool operator==(const Json& a, const Json& b) { return a.value == b.value; }

// Also true for empty text, since all_of holds over no characters.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isSpace);
}

Result<Json> parseJson(std::string_view text) {
  Parser parser{text};
  Json root;
  // For example, {"data": is 8 bytes long and ends where a value is expected, so the message is
  // "invalid JSON at byte offset 8: unexpected end of input".
  if (!parser.document(root)) {
    return fail("invalid JSON at byte offset " + std::to_string(parser.failedAt) + ": " + parser.failure,
                ErrorKind::parse);
  }
  return root;
}

std::string toJsonText(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

// Non-finite values become the text null. Zero keeps its sign.
JsonNumber numberFromDouble(double value) {
  if (!std::isfinite(value)) return JsonNumber{"null"};
  if (value == 0) return JsonNumber{std::signbit(value) ? "-0" : "0"};

  // Shortest round-trip digits and exponent, laid out like Go's encoder.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, in the form d.ddde±XX.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // For example, 2.5e+00 gives digits 25 and exponent 0.
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = std::stoi(sci.substr(e + 1));

  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  // Outside [1e-6, 1e21) the exponent form is kept: 1e-7 gives 1e-7, and 1.5e300 gives 1.5e+300.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return JsonNumber{out};
  }
  // 0.1 has point 0 and becomes 0.1. 123456789012345678901.0 has 17 digits and point 21, so four
  // zeros are appended. -2.5 has point 1 and splits 25 into 2.5.
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(point - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return JsonNumber{out};
}

}  // namespace sealkeep::vault
