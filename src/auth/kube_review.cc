/*
 * Reads the service account a pod's token claims, and asks the Kubernetes API server, through a
 * TokenReview sent with that same token as its bearer, why a Vault login was refused. tokenAccount
 * turns the JWT's middle segment from base64url into JSON and reads either the "sub" user name or
 * the Secret-token claims; its result only ever goes into message text. reviewRefusedLogin gets an
 * API handle from config.kubeApi and reviews the token. A 403, a 401, an unauthenticated review or
 * a user other than the role's account becomes a run-ending error, while a missing API or any
 * other failure is logged and the run goes on.
 */
#include "auth/kube_review.h"

#include <algorithm>

#include "auth/kube_auth.h"
#include "auth/policy.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "kube/secret.h"

namespace sealkeep::auth {
namespace {

// The prefix of user names the API server gives service accounts; accountOfUser strips it off.
constexpr std::string_view kServiceAccountUser = "system:serviceaccount:";

// Lookup that can be chained: a null object or a missing key yields null rather than needing a
// check at each step.
const std::string* textAt(const Json* object, std::string_view key) {
  const Json* value = object ? object->find(key) : nullptr;
  return value ? value->asString() : nullptr;
}

// "<namespace>/<name>" of a "system:serviceaccount:<namespace>:<name>" user
// name; "" for any other.
std::string accountOfUser(std::string_view user) {
  if (!user.starts_with(kServiceAccountUser)) return "";
  user.remove_prefix(kServiceAccountUser.size());
  const size_t colon = user.find(':');
  // Refuses a missing colon, an empty namespace and an empty name; only the first colon splits, so
  // "a:b:c" gives "a/b:c".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == user.size()) return "";
  return std::string(user.substr(0, colon)) + "/" + std::string(user.substr(colon + 1));
}

// The role's account in the same "<namespace>/<name>" form accountOfUser returns, so the two
// compare with ==.
std::string roleAccount() { return std::string(kRoleNamespace) + "/" + kRoleServiceAccount; }

// One message for every kind of token rejection (401 or an unauthenticated review); `why` carries
// the API server's own answer.
std::string invalidToken(const std::string& why) {
  return "The application's service-account token is not valid (" + why +
         "): it is invalid or expired, or the pod or Secret it was bound to is gone; the Vault server refuses its "
         "logins for the same reason";
}

}  // namespace

std::string tokenAccount(std::string_view jwt) {
  const size_t first = jwt.find('.');
  // With no first dot the second search is skipped, since npos + 1 would wrap to 0.
  const size_t second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  // A token with fewer than two dots has no payload segment and gives "".
  if (second == std::string_view::npos) return "";
  std::string payload(jwt.substr(first + 1, second - first - 1));
  // JWT segments are base64url without padding: swapping the alphabet and padding to a multiple of
  // 4 makes them plain base64, e.g. 22 characters get (4 - 2) % 4 = 2 '=' and 24 get none.
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  payload.append((4 - payload.size() % 4) % 4, '=');
  Base64Decoded bytes = base64Decode(payload, true);
  if (bytes.error) return "";
  Result<Json> claims = parseJson(bytes.bytes);
  // Only a JSON object holds claims; bad base64, bad JSON or any other JSON value gives "".
  if (!claims || !claims->asObject()) return "";
  std::string account;
  if (const std::string* sub = textAt(&*claims, "sub")) account = accountOfUser(*sub);
  // The Secret-token claims are read only when "sub" names no service account.
  if (account.empty()) {
    // The claims of a token made from a service-account Secret.
    const std::string* ns = textAt(&*claims, "kubernetes.io/serviceaccount/namespace");
    const std::string* name = textAt(&*claims, "kubernetes.io/serviceaccount/service-account.name");
    if (ns && name && !ns->empty() && !name->empty()) account = *ns + "/" + *name;
  }
  // The names are a cluster's: short, and never meant to hold anything else.
  return kube::isLabelName(account.substr(0, account.find('/'))) ? cutLogText(account) : "";
}

Result<void> reviewRefusedLogin(const AuthConfig& config) {
  // Without an API maker there is nothing to ask, so the run goes on.
  if (!config.kubeApi) return {};
  Result<kube::Api> api = config.kubeApi();
  if (!api) {
    logLine("Could not ask the Kubernetes API server why the login was refused (" + api.error().message +
            "): setting the server up");
    return {};
  }
  // Read before the review so that a 403 can name the account whose binding is missing; it is
  // message text only, never checked.
  const std::string claimed = tokenAccount(api->token);
  // The token is both bearer and subject, as in the Vault server's own review of its logins.
  kube::Reply<kube::TokenReview> review = kube::reviewToken(*api, api->token);
  if (!review) {
    const kube::ApiError& error = review.error();
    // 403: this account may not create tokenreviews, which the setup cannot mend, so the run ends
    // with the binding to add.
    if (error.failure == kube::Failure::forbidden) {
      return std::unexpected(endRun(
          "The Kubernetes API server refused to review the application's service-account token (" + error.message +
          "): " +
          (claimed.empty() ? std::string("the application's service account") : "the service account " + claimed) +
          " lacks the system:auth-delegator binding, which the Vault server needs to check its logins with its own "
          "token; bind the ClusterRole system:auth-delegator to it"));
    }
    // 401: the API server does not accept the token even as a bearer.
    if (error.failure == kube::Failure::unauthorized) {
      return std::unexpected(endRun(invalidToken("the Kubernetes API server answered " + error.message)));
    }
    // Any other failure (a 503, say) leaves the verdict to the setup; only this line is logged.
    logLine("Could not ask the Kubernetes API server why the login was refused (" + error.message +
            "): setting the server up");
    return {};
  }
  // The review was made but did not authenticate; its error text is shown trimmed by cutLogText,
  // or "not authenticated" when empty.
  if (!review->authenticated) {
    return std::unexpected(
        endRun(invalidToken("the Kubernetes API server's review says: " +
                            (review->error.empty() ? std::string("not authenticated") : cutLogText(review->error)))));
  }
  const std::string account = accountOfUser(review->username);
  // A user that is no service account gives "", which never equals the role's account and is
  // reported by its raw name instead.
  if (account != roleAccount()) {
    const std::string whose = account.empty() ? "the user \"" + cutLogText(review->username) + "\", no service account"
                                              : "the service account " + account;
    return std::unexpected(endRun("The application's token is that of " + whose + ", which the role " + kRoleName +
                                  " does not allow: it allows the service account " + kRoleServiceAccount +
                                  " of the namespace " + kRoleNamespace));
  }
  // The only outcome that both logs and goes on after a review was made.
  logLine("The Kubernetes API server finds the application's token valid, for the service account " + account +
          " that the role " + kRoleName + " allows");
  return {};
}

}  // namespace sealkeep::auth
