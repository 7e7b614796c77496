#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sealkeep::vault::http {

// One target of a DNS SRV answer.
struct SrvTarget {
  std::string host;
  int port = 0;
};

// The target with the lowest priority (the first of equals) in a DNS answer
// message to an SRV query; none when the message holds no SRV record.
std::optional<SrvTarget> parseSrvAnswer(const unsigned char* message, size_t size);

// Looks up "_http._tcp." + host; none when the lookup fails or finds nothing.
std::optional<SrvTarget> lookupHttpSrv(std::string_view host);

}  // namespace sealkeep::vault::http
