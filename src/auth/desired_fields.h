#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vault/records.h"

namespace sealkeep::auth {

// How a field the tool writes as text reads back from the server.
enum class FieldKind {
  text,     // the same text (a final line break aside: servers keep PEM as they please)
  list,     // a comma-separated list written, an array (or the same text) read
  seconds,  // a duration written ("24h"), a number of seconds (or a duration) read
  flag,     // "true"/"false" written, a boolean (or that text) read
};

// One field of an object the tool owns on the server, as the application
// needs it.
struct DesiredField {
  std::string name;   // as written
  std::string value;  // as written
  FieldKind kind = FieldKind::text;
  // The names a read shows it under, the first present one counting
  // (servers show "token_policies" for a written "policies"); empty: `name`.
  std::vector<std::string> shownAs = {};
};

// The names of the fields whose value in `record` (a read's data) is not
// the desired one; every name when there is no record.
std::vector<std::string> differingFields(const std::optional<vault::VaultResponse>& record,
                                         const std::vector<DesiredField>& desired);

// The body that writes `desired`.
JsonObject desiredBody(const std::vector<DesiredField>& desired);

// "a, b and c".
std::string nameList(const std::vector<std::string>& names);

}  // namespace sealkeep::auth
