#include "base/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace sealkeep {

std::optional<int64_t> wholeNumber(const Json& value) {
  const JsonNumber* number = value.asNumber();
  if (!number) return std::nullopt;
  int64_t out = 0;
  const char* end = number->text.data() + number->text.size();
  auto [stop, error] = std::from_chars(number->text.data(), end, out);
  if (error != std::errc() || stop != end) return std::nullopt;
  return out;
}
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// RapidJSON's reader works out the value of every number on its way, even
// when it hands over the text alone, and refuses one whose value lies
// beyond a double (1e400, or an integer of some 310 digits) although JSON
// allows it. Such numbers are shown to it as "0" and spaces, from a stream
// that reads the text with those patches over it, and the tree takes the
// text as written. `ordinal` counts the number tokens of the document, as
// the reader's RawNumber events do.
struct NumberPatch {
  size_t ordinal = 0;
  size_t start = 0;
  size_t end = 0;
};

// The length of the JSON number at `at`, or 0 when the grammar is broken
// there (the reader then stops at it with its own message).
size_t numberLength(std::string_view text, size_t at, bool& exponent, size_t& integerDigits) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  const size_t integerStart = i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  integerDigits = i - integerStart;
  if (i < text.size() && text[i] == '.') {
    if (!digit(++i)) return 0;
    while (digit(i)) ++i;
  }
  exponent = i < text.size() && (text[i] == 'e' || text[i] == 'E');
  if (exponent) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i - at;
}

std::vector<NumberPatch> numbersBeyondTheReader(std::string_view text) {
  // Any number with an exponent, or with more integer digits than a double
  // surely holds, is patched: a few more than needed does no harm.
  constexpr size_t kSafeDigits = 300;
  std::vector<NumberPatch> patches;
  size_t ordinal = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool exponent = false;
      size_t integerDigits = 0;
      const size_t length = numberLength(text, i, exponent, integerDigits);
      if (length == 0) break;  // the reader stops here
      if (exponent || integerDigits > kSafeDigits) patches.push_back({ordinal, i, i + length});
      ++ordinal;
      i += length;
    } else {
      ++i;
    }
  }
  return patches;
}

// The text as the reader sees it: the patched numbers as "0" and spaces.
// Only ever read forward, as the reader does.
class PatchedStream {
 public:
  using Ch = char;
  PatchedStream(std::string_view text, const std::vector<NumberPatch>& patches) : text_(text), patches_(patches) {}

  // RapidJSON's stream concept fixes these names.
  // NOLINTBEGIN(readability-identifier-naming)
  Ch Peek() const { return at_ < text_.size() ? charAt(at_) : '\0'; }
  Ch Take() {
    const Ch c = Peek();
    if (at_ < text_.size()) ++at_;
    return c;
  }
  size_t Tell() const { return at_; }
  // Never written to: the reader parses without kParseInsituFlag.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }
  // NOLINTEND(readability-identifier-naming)

 private:
  Ch charAt(size_t pos) const {
    while (next_ < patches_.size() && patches_[next_].end <= pos) ++next_;
    if (next_ < patches_.size() && pos >= patches_[next_].start) return pos == patches_[next_].start ? '0' : ' ';
    return text_[pos];
  }

  std::string_view text_;
  const std::vector<NumberPatch>& patches_;
  size_t at_ = 0;
  mutable size_t next_ = 0;
};

// Builds the tree from RapidJSON's events. Numbers arrive as the text the
// document holds (so "-0" and "1.50" stay as sent); the tree is bounded in
// depth (freeing or printing it recurses) and in the memory it takes, so a
// hostile answer cannot make the tool grow without end. Errors name the
// byte offset and what was wrong there, never the text itself: the text
// may be a secret.
struct TreeBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
  static constexpr size_t kMaxDepth = 1000;
  static constexpr size_t kMaxTreeBytes = size_t{32} << 20;
  // A generous estimate of what one value costs beyond its text: the Json
  // itself, plus a map node or the slack of a growing vector.
  static constexpr size_t kValueCost = 3 * sizeof(Json) + sizeof(std::string) + 32;

  // Containers being filled, innermost last. Only the innermost one grows,
  // so the pointers into its parents stay valid while it is open.
  std::vector<Json*> open;
  std::vector<std::string> keys;  // the member names waiting for their values
  Json root;
  size_t treeBytes = 0;
  const char* failure = nullptr;  // set when this builder stopped the parse
  // The numbers the reader was shown patched, and the text they hold.
  std::string_view text;
  const std::vector<NumberPatch>* patches = nullptr;
  size_t numbers = 0;
  size_t nextPatch = 0;

  bool stop(const char* why) {
    failure = why;
    return false;
  }

  bool charge(size_t textBytes) {
    treeBytes += kValueCost + textBytes;
    return treeBytes <= kMaxTreeBytes || stop("document too large to hold in memory");
  }

  // Where the next value goes: the root, a new element of the innermost
  // array, or the member of the innermost object under the pending name (a
  // name given twice keeps its later value).
  Json& slot() {
    if (open.empty()) return root;
    if (auto* object = std::get_if<JsonObject>(&open.back()->value)) {
      Json& member = (*object)[std::move(keys.back())];
      keys.pop_back();
      return member;
    }
    return std::get<JsonArray>(open.back()->value).emplace_back();
  }

  template <typename Container>
  bool startContainer() {
    if (open.size() >= kMaxDepth) return stop("document nested too deep");
    if (!charge(0)) return false;
    Json& container = slot();
    container.value.emplace<Container>();
    open.push_back(&container);
    return true;
  }

  bool endContainer() {
    open.pop_back();
    return true;
  }

  bool Null() {
    if (!charge(0)) return false;
    slot().value.emplace<std::nullptr_t>();
    return true;
  }
  bool Bool(bool b) {
    if (!charge(0)) return false;
    slot().value.emplace<bool>(b);
    return true;
  }
  bool RawNumber(const char* digits, rapidjson::SizeType length, bool) {
    std::string_view number(digits, length);
    if (patches && nextPatch < patches->size() && (*patches)[nextPatch].ordinal == numbers) {
      const NumberPatch& patch = (*patches)[nextPatch++];
      number = text.substr(patch.start, patch.end - patch.start);
    }
    ++numbers;
    if (!charge(number.size())) return false;
    slot().value.emplace<JsonNumber>(JsonNumber{std::string(number)});
    return true;
  }
  // The reader lets a lone low surrogate escape ("\udc00") through, which
  // would make a string that is not UTF-8.
  static bool validUtf8(const char* text, size_t length) {
    const std::string_view view(text, length);
    for (size_t at = 0; at < view.size();) {
      const size_t step = decodeUtf8(view, at).length;
      if (step == 0) return false;
      at += step;
    }
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!validUtf8(text, length)) return stop("the surrogate pair in string is invalid");
    if (!charge(length)) return false;
    slot().value.emplace<std::string>(text, length);
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!validUtf8(text, length)) return stop("the surrogate pair in string is invalid");
    treeBytes += length;
    keys.emplace_back(text, length);
    return true;
  }
  bool StartObject() { return startContainer<JsonObject>(); }
  bool EndObject(rapidjson::SizeType) { return endContainer(); }
  bool StartArray() { return startContainer<JsonArray>(); }
  bool EndArray(rapidjson::SizeType) { return endContainer(); }
};

// "Missing a comma or ']' after an array element." as "missing a comma or
// ']' after an array element".
std::string describe(rapidjson::ParseErrorCode code) {
  std::string text = rapidjson::GetParseError_En(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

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
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendCodepoint(out, cp);
        break;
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

const Json* Json::find(std::string_view key) const {
  const JsonObject* object = asObject();
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

bool operator==(const Json& a, const Json& b) { return a.value == b.value; }

bool isBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), isSpace); }

namespace {

template <unsigned kExtraFlags = 0, typename Stream>
Result<Json> parseFrom(Stream& stream, std::string_view text, TreeBuilder& builder) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag | kExtraFlags;
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, builder);
  size_t offset = parsed.Offset();
  std::string what;
  if (parsed.IsError()) {
    what = builder.failure ? builder.failure : describe(parsed.Code());
  } else if (stream.Tell() != text.size()) {
    // The reader takes a NUL byte for the end of its input.
    offset = stream.Tell();
    what = "NUL byte outside a string";
  } else {
    return std::move(builder.root);
  }
  return fail("invalid JSON at byte offset " + std::to_string(offset) + ": " + what, ErrorKind::parse);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  TreeBuilder builder;
  const std::vector<NumberPatch> patches = numbersBeyondTheReader(text);
  if (patches.empty()) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    return parseFrom(stream, text, builder);
  }
  builder.text = text;
  builder.patches = &patches;
  PatchedStream stream(text, patches);
  return parseFrom(stream, text, builder);
}

Result<Json> parseJsonInPlace(std::string& text) {
  if (!numbersBeyondTheReader(text).empty()) return parseJson(text);
  // Strings are decoded where they stand, so the reader keeps no copy of
  // them on its own stack: a large answer costs its text and its tree.
  // This stream, unlike the others, reads on past the end: a UTF-8 sequence
  // cut short there takes up to three bytes more, which NUL bytes provide.
  const size_t size = text.size();
  text.append(4, '\0');
  TreeBuilder builder;
  rapidjson::InsituStringStream stream(text.data());
  return parseFrom<rapidjson::kParseInsituFlag>(stream, std::string_view(text.data(), size), builder);
}

std::string toJsonText(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace sealkeep
