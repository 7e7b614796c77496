#include "auth/auth_setup.h"

#include "seal/root_token.h"

namespace sealkeep::auth {

std::string roleHeldBackLine(const AuthSetup& setup) {
  std::string line = "Not writing the role \"webapp\" while the setup is incomplete (";
  for (size_t i = 0; i < setup.inDoubt.size(); ++i) {
    if (i > 0) line += "; ";
    line += setup.inDoubt[i];
  }
  return line + "): run the tool again";
}

vault::Answer readAuthMethods(vault::Client& clt, const seal::SealConfig& seal, const std::vector<std::string>& ukeys,
                              seal::OwnRootTokens& own, std::string_view failurePrefix) {
  vault::Answer methods = vault::read(clt, "/sys/auth");
  if (methods) return methods;
  if (methods.error().kind != ErrorKind::denied) {
    return std::unexpected(endRun(std::string(failurePrefix), methods.error()));
  }
  SK_TRY(seal::regainRootToken(clt, seal, ukeys, own));
  vault::Answer again = vault::read(clt, "/sys/auth");
  if (!again) return std::unexpected(endRun("Error reading auth method enabled: ", again.error()));
  return again;
}

}  // namespace sealkeep::auth
