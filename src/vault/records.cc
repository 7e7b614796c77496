/*
 * Builds Go-style "%+v" log text for Vault answers, with each field as Name:value in declaration
 * order inside "&{...}". Strings print bare, booleans as true or false, and integers in decimal.
 * Every piece goes into one LogTextBuilder, and Data and Warnings are streamed in through the
 * print.cc helpers instead of being formatted separately. The nested auth and wrap blocks print
 * only whether they are present, never their contents.
 */
#include "vault/records.h"

#include "base/log.h"
#include "vault/print.h"

namespace sealkeep::vault {
namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// An absent optional prints "<nil>", which keeps it distinct from a present false.
std::string optionalBoolText(const std::optional<bool>& b) { return b ? boolText(*b) : "<nil>"; }

}  // namespace

std::string printPresence(bool present) { return present ? "&{\u2026}" : "<nil>"; }

std::string printResponse(const std::optional<VaultResponse>& response) {
  // A missing response prints the same "<nil>" that Go prints for a nil pointer.
  if (!response) return "<nil>";
  const VaultResponse& r = *response;
  LogTextBuilder out;
  out += "&{RequestID:";
  out += r.RequestID;
  out += " LeaseID:";
  out += r.LeaseID;
  out += " LeaseDuration:" + std::to_string(r.LeaseDuration);
  out += " Renewable:" + boolText(r.Renewable);
  out += " Data:";
  // A missing Data prints "map[]", the same as an empty object. Warnings below likewise prints
  // "[]" when absent.
  if (r.Data) {
    printObjectTo(out, *r.Data);
  } else {
    out += "map[]";
  }
  out += " Warnings:";
  if (r.Warnings) {
    printListTo(out, *r.Warnings);
  } else {
    out += "[]";
  }
  // Only presence is printed, so the client token inside Auth never reaches the log.
  out += " Auth:" + printPresence(r.Auth.has_value());
  out += " WrapInfo:" + printPresence(r.WrapInfo.has_value());
  out += " MountType:";
  out += r.MountType;
  out += "}";
  return out.text();
}

std::string printHealth(const HealthStatus& h) {
  LogTextBuilder out;
  // String fields go through this lambda so they are appended to the builder piece by piece
  // instead of first being concatenated into a temporary.
  auto text = [&](const char* name, const std::string& value) {
    out += name;
    out += value;
  };
  out += "&{Initialized:" + boolText(h.Initialized);
  out += " Sealed:" + boolText(h.Sealed);
  out += " Standby:" + boolText(h.Standby);
  out += " PerformanceStandby:" + boolText(h.PerformanceStandby);
  text(" ReplicationPerformanceMode:", h.ReplicationPerformanceMode);
  text(" ReplicationDRMode:", h.ReplicationDRMode);
  out += " ServerTimeUTC:" + std::to_string(h.ServerTimeUTC);
  text(" Version:", h.Version);
  text(" ClusterName:", h.ClusterName);
  text(" ClusterID:", h.ClusterID);
  out += " LastWAL:" + std::to_string(h.LastWAL);
  out += " Enterprise:" + boolText(h.Enterprise);
  out += " EchoDurationMillis:" + std::to_string(h.EchoDurationMillis);
  out += " ClockSkewMillis:" + std::to_string(h.ClockSkewMillis);
  out += " ReplicationPrimaryCanaryAgeMillis:" + std::to_string(h.ReplicationPrimaryCanaryAgeMillis);
  // These two fields are optional booleans, so each prints true, false or "<nil>".
  out += " RemovedFromCluster:" + optionalBoolText(h.RemovedFromCluster);
  out += " HAConnectionHealthy:" + optionalBoolText(h.HAConnectionHealthy);
  out += " LastRequestForwardingHeartbeatMillis:" + std::to_string(h.LastRequestForwardingHeartbeatMillis) + "}";
  return out.text();
}

}  // namespace sealkeep::vault
