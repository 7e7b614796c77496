#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace sealkeep::vault {

// The auth block of a login answer. Only the client token is used.
struct SecretAuth {
  std::string ClientToken;  // "client_token"
  std::string Accessor;     // "accessor"
  std::vector<std::string> Policies;
  int64_t LeaseDuration = 0;
  bool Renewable = false;
};

// Wrap information of a wrapped answer; kept only so it can be told apart
// from its absence.
struct SecretWrapInfo {
  std::string Token;
  std::string Accessor;
  int64_t TTL = 0;
  std::string CreationTime;
  std::string CreationPath;
};

// The generic answer of reads, lists, writes and logins.
struct VaultResponse {
  std::string RequestID;                             // "request_id"
  std::string LeaseID;                               // "lease_id"
  int64_t LeaseDuration = 0;                         // "lease_duration"
  bool Renewable = false;                            // "renewable"
  std::optional<JsonObject> Data;                    // "data"; nullopt when absent or null
  std::optional<std::vector<std::string>> Warnings;  // "warnings"
  std::optional<SecretAuth> Auth;                    // "auth"
  std::optional<SecretWrapInfo> WrapInfo;            // "wrap_info"
  std::string MountType;                             // "mount_type"
};

// The answer of "sys/health".
struct HealthStatus {
  bool Initialized = false;
  bool Sealed = false;
  bool Standby = false;
  bool PerformanceStandby = false;
  std::string ReplicationPerformanceMode;
  std::string ReplicationDRMode;
  int64_t ServerTimeUTC = 0;
  std::string Version;
  std::string ClusterName;
  std::string ClusterID;
  uint64_t LastWAL = 0;
  bool Enterprise = false;
  int64_t EchoDurationMillis = 0;
  int64_t ClockSkewMillis = 0;
  int64_t ReplicationPrimaryCanaryAgeMillis = 0;
  std::optional<bool> RemovedFromCluster;
  std::optional<bool> HAConnectionHealthy;
  int64_t LastRequestForwardingHeartbeatMillis = 0;
};

// The answer of "sys/init".
struct InitResult {
  std::vector<std::string> keys;
  std::vector<std::string> keys_base64;
  std::vector<std::string> recovery_keys;
  std::vector<std::string> recovery_keys_base64;
  std::string root_token;
};

// The answer of "sys/unseal".
struct SealStatus {
  std::string type;
  bool initialized = false;
  bool sealed = false;
  int64_t t = 0;
  int64_t n = 0;
  int64_t progress = 0;
  std::string nonce;
  std::string version;
  std::string storage_type;    // "raft" for integrated storage
  bool recovery_seal = false;  // an auto-unseal seal: the server hands out recovery keys, not unseal keys
};

// The answer of the generate-root operations.
struct GenerateRootStatus {
  std::string nonce;
  bool started = false;
  int64_t progress = 0;
  int64_t required = 0;
  bool complete = false;
  std::string encoded_token;
  std::string encoded_root_token;
  std::string pgp_fingerprint;
  std::string otp;
  int64_t otp_length = 0;
};

// "%+v" texts for the log: "&{Field:value ...}" for a record held by
// reference, "<nil>" for an absent one. The records hold the server's texts,
// so each is cut as a whole as cutLogText cuts (4 KiB as the log shows it,
// then its full size), and only what is shown is ever copied: a hostile
// answer can make neither the line nor the memory it takes huge.
//
// Nothing prints an address of the process: an optional boolean prints its
// value or "<nil>", and a nested block that is present (the auth block, which
// holds a token, and the wrap information) prints as printPresence says.
std::string printResponse(const std::optional<VaultResponse>& response);
std::string printHealth(const HealthStatus& health);

// "&{…}" for a block that is present but not shown, "<nil>" for an absent one.
std::string printPresence(bool present);

}  // namespace sealkeep::vault
