#include "auth/service_account.h"

#include <string>
#include <utility>

#include "base/files.h"
#include "base/with_prefix.h"

namespace sealkeep::auth {

Result<vault::KubernetesLogin> prepareKubernetesLogin(std::string_view role) {
  if (role.empty()) return fail("no role name was provided");
  SK_ASSIGN_OR_RETURN(std::string jwt,
                      withPrefix("error reading service account token from default location: ",
                                 withPrefix("unable to read file containing service account token: ",
                                            readRegularFile(kServiceAccountTokenPath, kMaxTokenFileBytes))));
  return vault::KubernetesLogin{std::string(role), std::move(jwt)};
}

}  // namespace sealkeep::auth
