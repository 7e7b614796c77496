#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_config.h"
#include "base/error.h"
#include "vault/auth_login.h"
#include "vault/client.h"

namespace sealkeep::auth {

// What makes the certificate-login client from the run's client, the three
// files and the pair decoded from the last two when they were checked:
// vault::makeCertLoginClient in a run; tests keep the files and their
// checks but answer the login in-process.
using CertLoginClientMaker = std::function<Result<vault::Client>(
    const vault::Client& runClient, std::string_view caFile, std::string_view certFile, std::string_view keyFile,
    vault::http::SharedPair pair)>;

// The application's login: its token, and the policies the server gave it.
struct AppLogin {
  vault::Token token;
  std::vector<std::string> policies;
};

// Whether the login's token holds the application's access policy: a role
// that drifted to other policies still logs in, with a token that cannot
// reach the secrets.
bool hasAppPolicy(const AppLogin& login);

// Logs in as the application "webapp": with the pod's service-account token
// through `clt` (`inKube`, Kubernetes mode), or with the issued client
// certificate (the paths of `config`) through a certificate-login client
// made for this one login. A missing service-account token ends the run;
// missing or unusable client certificate files are a failed login, which
// the setup mends by issuing new ones.
Result<AppLogin> login(vault::Client& clt, const AuthConfig& config, bool inKube,
                       const CertLoginClientMaker& makeCertLoginClient = nullptr);

}  // namespace sealkeep::auth
