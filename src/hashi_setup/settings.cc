/*
 * Turns the run's settings into each subsystem's configuration. Every relative setting is joined
 * below vault_dir through vaultPath, so the seal and auth configs get finished paths. Each of
 * those two configs also gets its own API maker from inClusterApi, while the secrets config takes
 * base_path as set.
 */
#include "hashi_setup/settings.h"

namespace sealkeep {

std::string vaultPath(const Settings& settings, std::string_view relative) {
  return joinPath(settings.vault_dir, relative);
}

kube::ApiMaker inClusterApi(const Settings& settings) {
  // The lambda captures only the CA path, by value, so the maker outlives `settings`;
  // kube::inClusterApi runs only when the maker is called.
  return [caCertPath = settings.ca_cert_path] { return kube::inClusterApi({.caCertPath = caCertPath}); };
}

seal::SealConfig sealConfig(const Settings& settings) {
  // The escrow directory is seal::kEscrowDir joined below vault_dir, the same as a relative
  // setting.
  return {.keyStorePath = vaultPath(settings, settings.key_store),
          .secretShares = settings.secretShares,
          .secretThreshold = settings.secretThreshold,
          .keySecret = settings.key_secret,
          .kubeApi = inClusterApi(settings),
          .escrowDir = vaultPath(settings, seal::kEscrowDir)};
}

auth::AuthConfig authConfig(const Settings& settings) {
  // The pod's CA path goes through as given, not joined to vault_dir, unlike the four certificate
  // and key paths below it.
  return {.kubeCaCertPath = settings.ca_cert_path,
          .caCertPath = vaultPath(settings, settings.quorvel_ca_cert_path),
          .caKeyPath = vaultPath(settings, settings.quorvel_ca_key_path),
          .clientCertPath = vaultPath(settings, settings.quorvel_clt_cert_path),
          .clientKeyPath = vaultPath(settings, settings.quorvel_clt_key_path),
          .kubeApi = inClusterApi(settings)};
}

secrets::SecretsConfig secretsConfig(const Settings& settings) { return {.basePath = settings.base_path}; }

}  // namespace sealkeep
