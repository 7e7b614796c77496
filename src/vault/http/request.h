#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sealkeep::vault::http {

// A client's base address: scheme, host, optional port and path prefix
// (decoded, "" or starting with "/"). A "unix://" address speaks plain
// HTTP over the socket at `socket`, with "localhost" as its host.
struct BaseAddress {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string socket;
};

// Parses an absolute URL or "unix://" + socket path; the error is the URL
// parser's message.
Result<BaseAddress> parseAddress(std::string_view text);
std::string addressText(const BaseAddress& address);

// True for a host that is this machine: "localhost", an IPv4 address in
// 127.0.0.0/8, or "[::1]" (the host as a URL holds it).
bool isLoopbackHost(std::string_view host);

// `url` with its host replaced by `host`; `url` unchanged when it is no URL.
std::string replaceHost(const std::string& url, const std::string& host);

// `reference` (absolute, or relative as a Location header may be) resolved
// against the absolute URL `base`; "" when either does not parse.
std::string resolveReference(const std::string& base, const std::string& reference);

// The cleaned, unescaped URL path of a server path: prefix + "/v1/" + path.
std::string requestPath(const BaseAddress& address, std::string_view path);

// Percent-encodes a URL path; "/" and the path-safe characters stay as they are.
std::string escapePath(std::string_view path);

using Query = std::map<std::string, std::string>;

// "k1=v1&k2=v2", keys in ascending byte order, form-escaped.
std::string encodeQuery(const Query& query);

// The full request URL of `path` and `query` below `address`.
std::string requestUrl(const BaseAddress& address, std::string_view path, const Query& query);

// True when every character is printable by its Unicode general category:
// a letter, mark, number, punctuation or symbol, or the ASCII space.
bool isPrintable(std::string_view text);

}  // namespace sealkeep::vault::http
