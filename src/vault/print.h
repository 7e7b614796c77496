#pragma once

#include <string>
#include <vector>

#include "vault/json.h"

namespace sealkeep::vault {

// The plain ("%v") text of a JSON value as the log lines show it: strings
// bare, numbers as their text, null as "<nil>", arrays as "[a b]", objects
// as "map[k1:v1 k2:v2]" with keys in ascending order.
std::string printValue(const Json& value);

// "[a b c]": the texts separated by single spaces.
std::string printList(const std::vector<std::string>& items);

}  // namespace sealkeep::vault
