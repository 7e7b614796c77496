#include "vault/records.h"

#include <charconv>
#include <cstdint>

#include "vault/print.h"
#include "vault/vault_error.h"

namespace sealkeep::vault {
namespace {

// A present block prints as an opaque reference, the way a pointer prints.
std::string reference(const void* held) {
  char buf[2 + 2 * sizeof(uintptr_t)] = {'0', 'x'};
  auto [end, ec] = std::to_chars(buf + 2, buf + sizeof buf, reinterpret_cast<uintptr_t>(held), 16);
  return std::string(buf, end);
}

template <typename T>
std::string referenceOrNil(const std::optional<T>& value) {
  return value ? reference(&*value) : "<nil>";
}

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string printResponse(const std::optional<VaultResponse>& response) {
  if (!response) return "<nil>";
  const VaultResponse& r = *response;
  std::string out = "&{RequestID:" + r.RequestID;
  out += " LeaseID:" + r.LeaseID;
  out += " LeaseDuration:" + std::to_string(r.LeaseDuration);
  out += " Renewable:" + boolText(r.Renewable);
  out += " Data:" + printValue(r.Data ? Json(*r.Data) : Json(JsonObject{}));
  out += " Warnings:" + printList(r.Warnings ? *r.Warnings : std::vector<std::string>{});
  out += " Auth:" + referenceOrNil(r.Auth);
  out += " WrapInfo:" + referenceOrNil(r.WrapInfo);
  out += " MountType:" + r.MountType + "}";
  return out;
}

std::string printHealth(const HealthStatus& h) {
  std::string out = "&{Initialized:" + boolText(h.Initialized);
  out += " Sealed:" + boolText(h.Sealed);
  out += " Standby:" + boolText(h.Standby);
  out += " PerformanceStandby:" + boolText(h.PerformanceStandby);
  out += " ReplicationPerformanceMode:" + cutServerText(h.ReplicationPerformanceMode);
  out += " ReplicationDRMode:" + cutServerText(h.ReplicationDRMode);
  out += " ServerTimeUTC:" + std::to_string(h.ServerTimeUTC);
  out += " Version:" + cutServerText(h.Version);
  out += " ClusterName:" + cutServerText(h.ClusterName);
  out += " ClusterID:" + cutServerText(h.ClusterID);
  out += " LastWAL:" + std::to_string(h.LastWAL);
  out += " Enterprise:" + boolText(h.Enterprise);
  out += " EchoDurationMillis:" + std::to_string(h.EchoDurationMillis);
  out += " ClockSkewMillis:" + std::to_string(h.ClockSkewMillis);
  out += " ReplicationPrimaryCanaryAgeMillis:" + std::to_string(h.ReplicationPrimaryCanaryAgeMillis);
  out += " RemovedFromCluster:" + referenceOrNil(h.RemovedFromCluster);
  out += " HAConnectionHealthy:" + referenceOrNil(h.HAConnectionHealthy);
  out += " LastRequestForwardingHeartbeatMillis:" +
         std::to_string(h.LastRequestForwardingHeartbeatMillis) + "}";
  return out;
}

}  // namespace sealkeep::vault
