#pragma once

#include <string>
#include <string_view>

#include "auth/auth_config.h"
#include "base/error.h"

namespace sealkeep::auth {

// The service account a service-account token names in its claims
// ("<namespace>/<name>"), read without checking its signature; "" when it
// names none. For lines: the API server's review is what counts.
std::string tokenAccount(std::string_view jwt);

// Why the server refused the application's Kubernetes login, asked of the
// API server the way the Vault server asks it: the tool gives the server
// no reviewer token, so the server reviews each login's token with that
// same token as its bearer. The pod's token is reviewed with itself
// (TokenReview). A refusal of the review (403: the account lacks the
// system:auth-delegator binding), a token the API server does not accept
// (401, or not authenticated), or an account other than the role's
// (kRoleServiceAccount of kRoleNamespace) ends the run with a line that
// says so and never holds the token. A token found fine, or a review that
// cannot be made (logged), lets the run go on to the setup.
Result<void> reviewRefusedLogin(const AuthConfig& config);

}  // namespace sealkeep::auth
