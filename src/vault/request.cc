#include "vault/request.h"

#include <curl/curl.h>

#include <cstdint>

#include "base/paths.h"

namespace sealkeep::vault {
namespace {

// Letters, digits and "-_.~" pass through unescaped in both paths and queries.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  // Emits two uppercase hex digits from the byte's high and low nibbles, so '&' (0x26) becomes
  // "%26".
  static const char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// Form-style escaping turns a space into '+', so "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else appendEscaped(out, c);
  }
  return out;
}

// Copies one part out of the handle and frees curl's buffer. A part that is missing, such as an
// absent port, yields an empty string.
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
  std::string input(text);
  // Unknown schemes parse; the transport refuses them when a request is sent.
  CURLUcode code = curl_url_set(url, CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    curl_url_cleanup(url);
    return fail("parse \"" + input + "\": " + curl_url_strerror(code));
  }
  BaseAddress address{urlPart(url, CURLUPART_SCHEME), urlPart(url, CURLUPART_HOST),
                      urlPart(url, CURLUPART_PORT), urlPart(url, CURLUPART_PATH, CURLU_URLDECODE), ""};
  curl_url_cleanup(url);
  if (address.path == "/") address.path.clear();
  return address;
}

std::string addressText(const BaseAddress& address) {
  if (!address.socket.empty()) return "unix://" + address.socket;
  std::string text = address.scheme + "://" + address.host;
  if (!address.port.empty()) text += ":" + address.port;
  return text + address.path;
}

std::string replaceHost(const std::string& url, const std::string& host) {
  CURLU* parsed = curl_url();
  // On any failure the original URL is returned unchanged.
  if (!parsed) return url;
  std::string result = url;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK) {
    result = urlPart(parsed, CURLUPART_URL);
  }
  curl_url_cleanup(parsed);
  return result;
}

std::string resolveReference(const std::string& base, const std::string& reference) {
  CURLU* parsed = curl_url();
  // An empty string is the failure result here and also when either URL is rejected below.
  if (!parsed) return "";
  std::string result;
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
  // For example, base path "/vault" and "secret/x" join as "/vault/v1/secret/x" before cleanPath
  // runs.
  return cleanPath(address.path + "/v1/" + std::string(path));
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    switch (c) {
      // '/', '@', ':' and the listed sub-delimiters stay literal. Any other byte outside the
      // unreserved set is escaped, so a space becomes "%20" here but '+' in queries.
      case '/': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (isUnreserved(c)) out.push_back(static_cast<char>(c));
        else appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  // Pairs come out in the Query's iteration order, joined by '&'. An empty query gives an empty
  // string, and requestUrl then adds no '?'.
  for (const auto& [key, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(key) + "=" + queryEscape(value);
  }
  return out;
}

std::string requestUrl(const BaseAddress& address, std::string_view path, const Query& query) {
  std::string url = address.scheme + "://" + address.host;
  if (!address.port.empty()) url += ":" + address.port;
  url += escapePath(requestPath(address, path));
  if (!query.empty()) url += "?" + encodeQuery(query);
  return url;
}

namespace {

// Control, format, private-use and separator characters other than the
// ASCII space; unassigned code points are not told apart.
bool isPrintableCodePoint(uint32_t c) {
  // Rejects C0 and C1 controls, DEL, the no-break space (0xA0) and the soft hyphen (0xAD).
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f)) return false;
  if ((c >= 0x205f && c <= 0x206f) || c == 0x3000 || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e) return false;
  // Rejects the BMP private-use block and every code point from 0xF0000 up.
  if ((c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000) return false;
  return true;
}

}  // namespace

bool isPrintable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives
    // 2, 1110xxxx gives 3 and 11110xxx gives 4. A continuation byte or any other lead gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
    // A sequence that would run past the end of the text also counts as invalid.
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      // Each continuation byte must match 10xxxxxx and adds six bits. For example, E2 80 8B gives
      // 0x200B, which falls in the rejected 0x2000 to 0x200F range.
      c = (c << 6) | (next & 0x3f);
    }
    // A byte that starts no valid sequence reads as U+FFFD, which is printable.
    if (!valid) {
      // Only the bad lead byte is skipped, so the bytes after it are examined again as possible
      // leads.
      ++i;
      continue;
    }
    if (!isPrintableCodePoint(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace sealkeep::vault
