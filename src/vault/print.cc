#include "vault/print.h"

namespace sealkeep::vault {

std::string printValue(const Json& value) {
  if (value.isNull()) return "<nil>";
  if (const bool* b = value.asBool()) return *b ? "true" : "false";
  if (const JsonNumber* n = value.asNumber()) return n->text;
  if (const std::string* s = value.asString()) return *s;
  std::string out;
  if (const JsonArray* array = value.asArray()) {
    out = "[";
    for (size_t i = 0; i < array->size(); ++i) {
      if (i) out.push_back(' ');
      out += printValue((*array)[i]);
    }
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [key, member] : *value.asObject()) {
    if (!first) out.push_back(' ');
    first = false;
    out += key + ":" + printValue(member);
  }
  return out + "]";
}

std::string printList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  return out + "]";
}

}  // namespace sealkeep::vault
