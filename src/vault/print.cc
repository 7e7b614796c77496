/*
 * Renders JSON values, objects and string lists as Go-style plain text into a LogTextBuilder. Each
 * printX wrapper makes a fresh builder, calls the matching printXTo and returns the builder's
 * text. printValueTo picks a form by the value's kind and recurses through arrays and objects via
 * printObjectTo, so all nested output goes into the same builder.
 */
#include "vault/print.h"

namespace sealkeep::vault {

void printObjectTo(LogTextBuilder& out, const JsonObject& object) {
  out += "map[";
  bool first = true;
  for (const auto& [key, member] : object) {
    // The first flag puts a single space between members and none before the first, so an empty
    // object prints "map[]".
    if (!first) out += " ";
    first = false;
    out += key;
    out += ":";
    printValueTo(out, member);
  }
  out += "]";
}

void printValueTo(LogTextBuilder& out, const Json& value) {
  if (value.isNull()) {
    out += "<nil>";
  } else if (const bool* b = value.asBool()) {
    out += *b ? "true" : "false";
  } else if (const JsonNumber* n = value.asNumber()) {
    // The number's stored text is printed as is, so it keeps the form it was parsed from.
    out += n->text;
  } else if (const std::string* s = value.asString()) {
    out += *s;
  } else if (const JsonArray* array = value.asArray()) {
    out += "[";
    for (size_t i = 0; i < array->size(); ++i) {
      if (i) out += " ";
      printValueTo(out, (*array)[i]);
    }
    out += "]";
  } else {
    // This branch is reached only after every other kind test fails, so the value is treated as an
    // object.
    printObjectTo(out, *value.asObject());
  }
}

void printListTo(LogTextBuilder& out, const std::vector<std::string>& items) {
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  out += "]";
}

std::string printValue(const Json& value) {
  LogTextBuilder out;
  printValueTo(out, value);
  return out.text();
}

std::string printObject(const JsonObject& object) {
  LogTextBuilder out;
  printObjectTo(out, object);
  return out.text();
}

std::string printList(const std::vector<std::string>& items) {
  LogTextBuilder out;
  printListTo(out, items);
  return out.text();
}

}  // namespace sealkeep::vault
