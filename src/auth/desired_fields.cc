/*
 * Compares what a server read shows of an object with the fields the tool wants there, and builds
 * the write body and a readable list of the names that differ. differingFields looks up each
 * desired field in the read's data through shownValue, then matches it by its kind: text ignoring
 * trailing line breaks and spaces, lists as comma-split trimmed items or string arrays, durations
 * reduced to whole seconds, and flags as booleans or the same text. desiredBody writes every value
 * as text, so the matching has to accept the forms a read gives back.
 */
#include "auth/desired_fields.h"

#include <chrono>

#include "vault/http/environment.h"

namespace sealkeep::auth {
namespace {

// Only the end is trimmed, and both sides are trimmed alike, so "abc\r\n" equals "abc" but a
// leading space still differs.
std::string_view withoutTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // Using <= visits the piece after a final comma. Empty pieces are dropped: "a, ,b," gives
  // {"a","b"}, and empty text gives none.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

// A value wholeNumber accepts is used as it is. Text is parsed as a duration and truncated to
// seconds, so "24h" gives 86400 and "1500ms" gives 1. Anything else gives nullopt.
std::optional<int64_t> secondsOf(const Json& value) {
  if (std::optional<int64_t> whole = wholeNumber(value)) return whole;
  const std::string* text = value.asString();
  if (!text) return std::nullopt;
  Result<std::chrono::nanoseconds> parsed = vault::http::parseDuration(*text);
  if (!parsed) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*parsed).count();
}

bool matches(const Json& value, const DesiredField& field) {
  switch (field.kind) {
    case FieldKind::text: {
      const std::string* text = value.asString();
      return text && withoutTrailingSpace(*text) == withoutTrailingSpace(field.value);
    }
    case FieldKind::list: {
      std::vector<std::string> have;
      if (const std::string* text = value.asString()) {
        have = splitList(*text);
      } else if (const JsonArray* array = value.asArray()) {
        for (const Json& item : *array) {
          const std::string* text = item.asString();
          if (!text) return false;
          have.push_back(*text);
        }
      } else {
        return false;
      }
      // The comparison is order-sensitive and counts duplicates. Array items are taken untrimmed.
      return have == splitList(field.value);
    }
    case FieldKind::seconds: {
      std::optional<int64_t> have = secondsOf(value);
      // The desired value is parsed the same way. If either side fails to parse, the field counts
      // as differing.
      std::optional<int64_t> want = secondsOf(Json(field.value));
      return have && want && *have == *want;
    }
    case FieldKind::flag: {
      // A read boolean matches only against the text "true" or anything else. For example, read
      // false matches a desired "false".
      if (const bool* flag = value.asBool()) return *flag == (field.value == "true");
      const std::string* text = value.asString();
      return text && *text == field.value;
    }
  }
  return false;
}

// With shownAs, a name holding null is skipped for the next name. Without it, a present value is
// returned even if null.
const Json* shownValue(const JsonObject& data, const DesiredField& field) {
  if (field.shownAs.empty()) {
    auto it = data.find(field.name);
    return it == data.end() ? nullptr : &it->second;
  }
  for (const std::string& name : field.shownAs) {
    if (auto it = data.find(name); it != data.end() && !it->second.isNull()) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> differingFields(const std::optional<vault::VaultResponse>& record,
                                         const std::vector<DesiredField>& desired) {
  std::vector<std::string> differing;
  for (const DesiredField& field : desired) {
    // With no record or no data, every desired field is reported as differing.
    const Json* value = record && record->Data ? shownValue(*record->Data, field) : nullptr;
    if (!value || !matches(*value, field)) differing.push_back(field.name);
  }
  return differing;
}

JsonObject desiredBody(const std::vector<DesiredField>& desired) {
  JsonObject body;
  for (const DesiredField& field : desired) body.emplace(field.name, Json(field.value));
  return body;
}

std::string nameList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // {"a","b","c"} gives "a, b and c", one name gives just that name, and none gives "".
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace sealkeep::auth
