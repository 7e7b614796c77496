#include "vault/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace sealkeep::vault {
namespace {

// Builds a Json tree from the parser's events. Numbers come back as their
// text: floats with the text the parser read, integers (exact in 64 bits)
// written out again in decimal.
struct TreeBuilder : nlohmann::json_sax<nlohmann::json> {
  // Deeper documents are refused, as freeing or printing them would
  // recurse past the stack.
  static constexpr size_t kMaxDepth = 1000;

  std::vector<Json*> open;  // containers being filled, innermost last
  std::vector<std::string> keys;
  Json root;
  bool haveRoot = false;
  std::string error;

  bool put(Json value) {
    if (open.empty()) {
      root = std::move(value);
      haveRoot = true;
      return true;
    }
    Json& parent = *open.back();
    if (auto* object = std::get_if<JsonObject>(&parent.value)) {
      (*object)[keys.back()] = std::move(value);
    } else {
      std::get<JsonArray>(parent.value).push_back(std::move(value));
    }
    return true;
  }
  // The container just added by put(), so that it can be filled.
  Json* last() {
    if (open.empty()) return &root;
    Json& parent = *open.back();
    if (auto* object = std::get_if<JsonObject>(&parent.value)) return &(*object)[keys.back()];
    return &std::get<JsonArray>(parent.value).back();
  }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override {
    return put(Json(JsonNumber{std::to_string(value)}));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return put(Json(JsonNumber{std::to_string(value)}));
  }
  bool number_float(number_float_t, const string_t& text) override {
    return put(Json(JsonNumber{text}));
  }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }
  bool tooDeep() {
    if (open.size() < kMaxDepth) return false;
    error = "exceeded max depth";
    return true;
  }
  bool start_object(std::size_t) override {
    if (tooDeep()) return false;
    put(Json(JsonObject{}));
    open.push_back(last());
    keys.emplace_back();
    return true;
  }
  bool key(string_t& value) override {
    keys.back() = std::move(value);
    return true;
  }
  bool end_object() override {
    open.pop_back();
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (tooDeep()) return false;
    put(Json(JsonArray{}));
    open.push_back(last());
    keys.emplace_back();
    return true;
  }
  bool end_array() override {
    open.pop_back();
    keys.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

void appendCodepoint(std::string& out, unsigned cp) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xf]);
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i, unsigned& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = byte(i);
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b0 : b0 & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Strings are escaped the way Vault's own clients write them: HTML-sensitive
// characters and the two JavaScript line separators as \u escapes, invalid
// UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned cp = 0;
    size_t n = utf8Length(s, i, cp);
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

Result<Json> parseJson(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || !builder.haveRoot) {
    return fail(builder.error.empty() ? "unexpected end of JSON input" : builder.error);
  }
  return std::move(builder.root);
}

std::string toJsonText(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

JsonNumber numberFromDouble(double value) {
  if (!std::isfinite(value)) return JsonNumber{"null"};
  if (value == 0) return JsonNumber{std::signbit(value) ? "-0" : "0"};

  // Shortest round-trip digits and exponent, laid out like Go's encoder.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = std::stoi(sci.substr(e + 1));

  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return JsonNumber{out};
  }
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
