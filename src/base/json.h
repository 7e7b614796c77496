#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace sealkeep {

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;

// A JSON number kept as the decimal text it arrived with, so that large
// integers and exact decimals print and travel exactly as the server sent them.
struct JsonNumber {
  std::string text;
};

// A JSON value. Objects keep one value per key (a repeated key keeps the
// later value); their order is the sorted key order.
struct Json {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> value;

  Json() : value(nullptr) {}
  Json(std::nullptr_t) : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(JsonNumber n) : value(std::move(n)) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(JsonArray a) : value(std::move(a)) {}
  Json(JsonObject o) : value(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  const bool* asBool() const { return std::get_if<bool>(&value); }
  const JsonNumber* asNumber() const { return std::get_if<JsonNumber>(&value); }
  const std::string* asString() const { return std::get_if<std::string>(&value); }
  const JsonArray* asArray() const { return std::get_if<JsonArray>(&value); }
  const JsonObject* asObject() const { return std::get_if<JsonObject>(&value); }

  // The member `key` of an object, or nullptr when this is no object or
  // has no such member.
  const Json* find(std::string_view key) const;
};

bool operator==(const Json& a, const Json& b);

// The value of a number written as a whole number that fits 64 bits
// ("86400"); nothing for any other value.
std::optional<int64_t> wholeNumber(const Json& value);
inline bool operator==(const JsonNumber& a, const JsonNumber& b) { return a.text == b.text; }

// Parses one JSON document (RFC 8259, strings in valid UTF-8); numbers keep
// their decimal text, whatever their size (1e400 included). The error
// (ErrorKind::parse) reads "invalid JSON at byte offset N: <what>" and never
// holds any of the text. Documents nested deeper than 1000 levels, or whose
// tree would take more than about 32 MiB, are refused.
Result<Json> parseJson(std::string_view text);

// The same, for a text that is not needed afterwards: it is overwritten as
// it is read, which spares a copy of its strings while the tree is built.
Result<Json> parseJsonInPlace(std::string& text);

// True when `text` holds nothing but JSON white space (space, tab, line
// feed, carriage return), or nothing at all.
bool isBlank(std::string_view text);

// Compact JSON text (no spaces, no line breaks); object keys sorted.
std::string toJsonText(const Json& value);

}  // namespace sealkeep
