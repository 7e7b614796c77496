#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace sealkeep::vault {

// The plain ("%v") text of a JSON value as the log lines show it: strings
// bare, numbers as their text, null as "<nil>", arrays as "[a b]", objects
// as "map[k1:v1 k2:v2]" with keys in ascending order. It is the server's
// text, so it is cut as cutLogText cuts, and only what is shown is ever
// held: a value of many megabytes prints in a few kilobytes of memory.
std::string printValue(const Json& value);

// printValue of an object, without making it a Json first (a copy).
std::string printObject(const JsonObject& object);

// "[a b c]": the texts separated by single spaces, cut the same way.
std::string printList(const std::vector<std::string>& items);

// The same texts added to a larger one being put together.
void printValueTo(LogTextBuilder& out, const Json& value);
void printObjectTo(LogTextBuilder& out, const JsonObject& object);
void printListTo(LogTextBuilder& out, const std::vector<std::string>& items);

}  // namespace sealkeep::vault
