/*
 * Finds a host's HTTP service target through a DNS SRV lookup. lookupHttpSrv asks the system
 * resolver. parseSrvAnswer then walks the raw answer: it skips the question section and keeps the
 * SRV record with the lowest priority. Every read is checked against the message end, and a record
 * cut short returns whatever was chosen before it.
 */
#include "vault/http/srv.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

namespace sealkeep::vault::http {
namespace {

// Reads a big-endian 16-bit field, since DNS fields are in network order.
unsigned read16(const unsigned char* at) { return (unsigned(at[0]) << 8) | at[1]; }

}  // namespace

std::optional<SrvTarget> parseSrvAnswer(const unsigned char* message, size_t size) {
  // Shorter than the fixed 12-byte header, which holds the question count at offset 4 and the
  // answer count at offset 6.
  if (size < 12) return std::nullopt;
  const unsigned char* end = message + size;
  unsigned questions = read16(message + 4);
  unsigned answers = read16(message + 6);
  const unsigned char* at = message + 12;
  char name[NS_MAXDNAME];
  for (unsigned i = 0; i < questions; ++i) {
    int length = dn_expand(message, end, at, name, sizeof name);
    // A bad question leaves the answers impossible to locate, so nothing is returned.
    if (length < 0 || at + length + 4 > end) return std::nullopt;
    at += length + 4;  // type and class
  }
  std::optional<SrvTarget> best;
  unsigned bestPriority = 0;
  for (unsigned i = 0; i < answers; ++i) {
    int length = dn_expand(message, end, at, name, sizeof name);
    if (length < 0 || at + length + 10 > end) return best;
    at += length;
    unsigned type = read16(at);
    // The fixed part after the name is 10 bytes: the type at offset 0 and the data length at
    // offset 8.
    unsigned dataLength = read16(at + 8);
    at += 10;
    if (at + dataLength > end) return best;
    // Data must be longer than the 6 bytes of priority, weight and port to hold a target name.
    if (type == ns_t_srv && dataLength > 6) {
      unsigned priority = read16(at);
      // The weight at offset 2 is not read.
      int port = static_cast<int>(read16(at + 4));
      // Strict < keeps the first of equal priorities. A record whose target name does not expand
      // is skipped.
      if (dn_expand(message, end, at + 6, name, sizeof name) >= 0 && (!best || priority < bestPriority)) {
        best = SrvTarget{name, port};
        bestPriority = priority;
      }
    }
    at += dataLength;
  }
  return best;
}

std::optional<SrvTarget> lookupHttpSrv(std::string_view host) {
  std::string query = "_http._tcp." + std::string(host);
  unsigned char answer[NS_PACKETSZ * 4];
  int size = res_query(query.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  // A failed or empty lookup gives nothing.
  if (size <= 0) return std::nullopt;
  return parseSrvAnswer(answer, static_cast<size_t>(size));
}

}  // namespace sealkeep::vault::http
