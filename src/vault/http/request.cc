#include "vault/http/request.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unictype.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/paths.h"
#include "base/utf8.h"

namespace sealkeep::vault::http {
namespace {

// The RFC 3986 unreserved set; both path and query escaping leave these bytes as they are.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes the byte as %XX in uppercase hex, high nibble first: 0xC3 gives "%C3" and 0x20 gives
// "%20".
void appendEscaped(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// Form-style escaping: a space becomes '+', so a literal '+' is escaped to "%2B". For example "a
// b" gives "a+b" and "c&d" gives "c%26d".
std::string queryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      appendEscaped(out, c);
  }
  return out;
}

// Gives "" both when the part is absent and when the call fails. The curl-allocated string is
// copied before curl_free releases it.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return "";
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

Result<BaseAddress> parseAddress(std::string_view text) {
  constexpr std::string_view kUnix = "unix://";
  if (text.substr(0, kUnix.size()) == kUnix && text.size() > kUnix.size()) {
    return BaseAddress{"http", "localhost", "", "", std::string(text.substr(kUnix.size()))};
  }
  CURLU* url = curl_url();
  if (!url) return fail("out of memory");
  // Copied so the parser gets a NUL-terminated string.
  std::string input(text);
  // Unknown schemes parse; the transport refuses them when a request is sent.
  CURLUcode code = curl_url_set(url, CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    curl_url_cleanup(url);
    // The message starts with parse "<input>": followed by curl's text, and the tests check this
    // prefix.
    return fail("parse \"" + input + "\": " + curl_url_strerror(code));
  }
  // The path is URL-decoded, so "/base%20dir" is stored as "/base dir". escapePath encodes it
  // again when a URL is built. A URL without a port gives "" here, not the scheme's default port.
  BaseAddress address{urlPart(url, CURLUPART_SCHEME), urlPart(url, CURLUPART_HOST), urlPart(url, CURLUPART_PORT),
                      urlPart(url, CURLUPART_PATH, CURLU_URLDECODE), ""};
  curl_url_cleanup(url);
  if (address.path == "/") address.path.clear();
  return address;
}

std::string addressText(const BaseAddress& address) {
  if (!address.socket.empty()) return "unix://" + address.socket;
  std::string text = address.scheme + "://" + address.host;
  if (!address.port.empty()) {
    text += ':';
    text += address.port;
  }
  return text + address.path;
}

bool isLoopbackHost(std::string_view host) {
  std::string name(host);
  // Lower-cased so "LOCALHOST" matches; "localhost." with a trailing dot still does not.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // IPv6 is accepted only in brackets, the form a URL host takes, so a bare "::1" gives false.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']' &&
      inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::string replaceHost(const std::string& url, const std::string& host) {
  CURLU* parsed = curl_url();
  // When allocation or parsing fails, the input is returned unchanged.
  if (!parsed) return url;
  std::string result = url;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK) {
    // The whole URL is read back so the new host is written out together with the rest of the URL.
    result = urlPart(parsed, CURLUPART_URL);
  }
  curl_url_cleanup(parsed);
  return result;
}

std::string resolveReference(const std::string& base, const std::string& reference) {
  CURLU* parsed = curl_url();
  if (!parsed) return "";
  std::string result;
  // URLENCODE applies only to the reference, so a Location such as "/v1/a b" resolves to
  // ".../v1/a%20b".
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  // Setting a relative URL on a handle that holds one resolves it.
  if (curl_url_set(parsed, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, reference.c_str(), flags) == CURLUE_OK) {
    result = urlPart(parsed, CURLUPART_URL);
  }
  curl_url_cleanup(parsed);
  return result;
}

std::string requestPath(const BaseAddress& address, std::string_view path) {
  // Joined before cleaning, so ".." segments can climb above "/v1": "../../x" gives "/x". Cleaning
  // runs on unescaped text.
  return cleanPath(address.path + "/v1/" + std::string(path));
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // Path sub-delimiters, ':' and '@' stay literal. '?', '#', '%' and space are escaped, so none
    // of them can start a query or fragment or be read as an escape.
    switch (c) {
      case '/':
      case '$':
      case '&':
      case '+':
      case ',':
      case ':':
      case ';':
      case '=':
      case '@':
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (isUnreserved(c))
          out.push_back(static_cast<char>(c));
        else
          appendEscaped(out, c);
    }
  }
  return out;
}

// std::map iterates keys in ascending byte order, so the output does not depend on insertion
// order; an empty query gives "".
std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(key) + "=" + queryEscape(value);
  }
  return out;
}

std::string requestUrl(const BaseAddress& address, std::string_view path, const Query& query) {
  std::string url = address.scheme + "://" + address.host;
  // Appended piece by piece: g++ 12 at -O3 takes `"?" + text` for an
  // overlapping copy (-Werror=restrict).
  if (!address.port.empty()) {
    url += ':';
    url += address.port;
  }
  url += escapePath(requestPath(address, path));
  // No '?' is added for an empty query.
  if (!query.empty()) {
    url += '?';
    url += encodeQuery(query);
  }
  return url;
}

bool isPrintable(std::string_view text) {
  // Separators (Z) and the C categories (controls, format, unassigned, private use) are outside
  // the mask. U+0020 passes only through the explicit check on the line below.
  constexpr uint32_t kPrintable =
      UC_CATEGORY_MASK_L | UC_CATEGORY_MASK_M | UC_CATEGORY_MASK_N | UC_CATEGORY_MASK_P | UC_CATEGORY_MASK_S;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text, i);
    // A byte that starts no valid sequence reads as U+FFFD, a symbol.
    if (c.length == 0) {
      // Skips a single byte so decoding resynchronises at the next one.
      ++i;
      continue;
    }
    // Returns false at the first character outside the mask.
    if (c.codePoint != U' ' && !uc_is_general_category_withtable(c.codePoint, kPrintable)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace sealkeep::vault::http
