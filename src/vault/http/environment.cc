/*
 * Reads the VAULT_* variables and the standard proxy variables into an Environment, checking each
 * as it goes. readEnvironment therefore fails at the first bad variable, in the order it reads
 * them. Small parsers for booleans, durations, rate limits and header JSON do the checking; they
 * are public, and tests call them directly. Their error texts copy those of Go Vault clients.
 * Trust anchors and the client key pair are loaded from files once here, so clients built later
 * share them.
 */
#include "vault/http/environment.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "vault/http/request.h"
#include "vault/http/tls_files.h"

namespace sealkeep::vault::http {
namespace {

// `lowerPrefix` must already be lower case. Only `text` is lowered, byte by byte, so
// "X-VAULT-Other" matches "x-vault-".
bool asciiPrefixLower(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerPrefix[i]) return false;
  }
  return true;
}

template <typename Int>
bool parseInteger(std::string_view text, Int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number, so "12x" and "" fail. A value too big for Int fails through
  // from_chars's out-of-range error.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// An unset or empty variable reads as false. A bad value reports only the variable's name, not
// parseBool's message.
Result<bool> boolVariable(const char* name) {
  std::string value = environmentValue(name);
  if (value.empty()) return false;
  auto parsed = parseBool(value);
  if (!parsed) return fail(std::string("could not parse ") + name);
  return *parsed;
}

// The certificate's trust anchors: the first set of the three variables.
Result<SharedAnchors> loadTrustAnchors() {
  // A variable that is set but fails to load returns its error, and the later variables are not
  // tried.
  if (std::string file = environmentValue("VAULT_CACERT"); !file.empty()) return loadCaFile(file);
  if (std::string pem = environmentValue("VAULT_CACERT_BYTES"); !pem.empty()) return loadCaBytes(pem);
  if (std::string dir = environmentValue("VAULT_CAPATH"); !dir.empty()) return loadCaPath(dir);
  return SharedAnchors();
}

}  // namespace

namespace {
// The upper-case name wins; the lower-case one counts only when the upper-case one is unset or
// empty.
std::string firstSet(const char* upper, const char* lower) {
  std::string value = environmentValue(upper);
  return value.empty() ? environmentValue(lower) : value;
}
}  // namespace

std::string standardProxy(std::string_view scheme) {
  if (scheme == "https") return firstSet("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return firstSet("HTTP_PROXY", "http_proxy");
  return "";
}

std::string standardNoProxy() { return firstSet("NO_PROXY", "no_proxy"); }

// Go's strconv.ParseBool: the same spellings, and its error text word for
// word, kept as operators' scripts and logs already know it.
Result<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return fail("strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax");
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  // Built piece by piece: g++ 12 at -O3 takes `"\"" + std::string(text)`
  // for an overlapping copy (-Werror=restrict).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  // The "time: ..." texts are Go's duration parser's, word for word, kept as
  // operators' scripts and logs already know them.
  auto invalid = [&] { return fail("time: invalid duration " + quoted); };
  // Whole seconds or days, as long as they fit in nanoseconds.
  auto scaled = [&](int64_t count, int64_t unitSeconds) -> Result<nanoseconds> {
    // This is the largest count whose nanoseconds fit in int64: 9223372036 for seconds, and
    // 9223372036 / 86400 = 106751 for days, so "106752d" fails.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 / unitSeconds;
    if (count > limit || count < -limit) return invalid();
    return nanoseconds(count * unitSeconds * 1'000'000'000);
  };
  // Plain integers are whole seconds and "<integer>d" is whole days, both signed; anything else
  // goes to the Go-style parser below. So "30" is 30 s and "2d" is 48 h.
  int64_t whole = 0;
  if (parseInteger(text, whole)) return scaled(whole, 1);
  if (!text.empty() && text.back() == 'd' && parseInteger(text.substr(0, text.size() - 1), whole)) {
    return scaled(whole, int64_t{24} * 3600);
  }
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // A bare zero, with or without a sign, needs no unit. A bare number with a fraction, such as
  // "1.5", falls through to the missing-unit error.
  if (rest == "0") return nanoseconds(0);
  if (rest.empty()) return invalid();
  long double total = 0;
  while (!rest.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      // Digits accumulate in a long double; the range check comes only at the end.
      value = value * 10 + (rest[i++] - '0');
      digits = true;
    }
    // The fraction adds tenths, hundredths and so on: "1.5s" gives 1 + 0.5 = 1.5, times 1e9, which
    // is 1500000000 ns.
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
        value += (rest[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // A unit with no number before it, as in "s" or ".s", is invalid.
    if (!digits) return invalid();
    size_t unitStart = i;
    while (i < rest.size() && rest[i] != '.' && !std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    std::string_view unit = rest.substr(unitStart, i - unitStart);
    if (unit.empty()) return fail("time: missing unit in duration " + quoted);
    long double scale = 0;
    // Microseconds accept "us" as well as both the micro sign and the Greek mu.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return fail("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    total += value * scale;
    rest.remove_prefix(i);
  }
  // The sum is checked against 9.2e18, just below the int64 maximum, before the cast. For example,
  // "9999999999h" is 9999999999 × 3.6e12 ≈ 3.6e22 ns, so it fails.
  if (total > 9.2e18L) return invalid();
  return nanoseconds(static_cast<int64_t>(negative ? -total : total));
}

// The texts of the rate limit, the headers and the "could not parse" of a
// variable are worded as Go Vault clients word them, kept as operators'
// scripts and logs already know them.
Result<RateLimit> parseRateLimit(std::string_view text) {
  std::string message = std::string(text) + " was provided but incorrectly formatted";
  size_t colon = text.find(':');
  std::string rateText(text.substr(0, colon));
  char* end = nullptr;
  // strtod accepts forms such as "inf", "nan" and "1e10"; the finiteness and int-range checks
  // below refuse them.
  double rate = std::strtod(rateText.c_str(), &end);
  // The burst defaults to the rate, so the rate must fit in an int too.
  if (rateText.empty() || *end != '\0' || !std::isfinite(rate) || rate < 0 || rate > std::numeric_limits<int>::max()) {
    return fail(message);
  }
  // The rate is truncated: "0.5" alone gives a burst of 0, while "0.5:3" gives a burst of 3.
  int burst = static_cast<int>(rate);
  // An empty burst, as in "1:", fails, as does one that does not fit in int. ":2" has already
  // failed for its empty rate.
  if (colon != std::string_view::npos && (!parseInteger(text.substr(colon + 1), burst) || burst < 0)) {
    return fail(message);
  }
  return RateLimit{rate, burst};
}

Result<std::vector<std::pair<std::string, std::string>>> parseHeaders(std::string_view json) {
  auto parsed = parseJson(json);
  const JsonObject* object = parsed ? parsed->asObject() : nullptr;
  // Anything but a JSON object, including unparsable text, fails with the same message.
  if (!object) return fail("could not unmarshal environment-supplied headers");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : *object) {
    if (!value.asString()) return fail("could not unmarshal environment-supplied headers");
    // The client sets X-Vault-Request, X-Vault-Namespace, X-Vault-Token and X-Vault-Wrap-TTL
    // itself, so no header with that prefix may come from the environment. The error names the
    // header as written.
    if (asciiPrefixLower(name, "x-vault-")) return fail("header " + name + " is not allowed");
    headers.emplace_back(name, *value.asString());
  }
  return headers;
}

Result<Environment> readEnvironment() {
  Environment env;
  env.token = environmentValue("VAULT_TOKEN");
  env.ns = environmentValue("VAULT_NAMESPACE");
  env.wrapTtl = environmentValue("VAULT_WRAP_TTL");
  env.headers = environmentValue("VAULT_HEADERS");
  env.agentAddress = environmentValue("VAULT_AGENT_ADDR");
  // The address is only checked here; the text is kept and parsed again when the client's address
  // is chosen.
  if (!env.agentAddress.empty()) SK_TRY(parseAddress(env.agentAddress));

  if (std::string retries = environmentValue("VAULT_MAX_RETRIES"); !retries.empty()) {
    uint64_t count = 0;
    // The count is parsed as unsigned. A sign, as in "-1", stops parsing at the first character
    // and counts as invalid syntax, while an overflow of 64 bits counts as out of range.
    auto [end, ec] = std::from_chars(retries.data(), retries.data() + retries.size(), count);
    // Go's strconv.ParseUint wording, kept as operators' scripts and logs
    // already know it.
    if (end != retries.data() + retries.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      return fail("strconv.ParseUint: parsing \"" + retries + "\": invalid syntax");
    }
    // Values from 2147483648 up are out of range, since the count is kept as an int.
    if (ec == std::errc::result_out_of_range || count > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return fail("strconv.ParseUint: parsing \"" + retries + "\": value out of range");
    }
    // Retries are capped at 1000, so "5000" gives 1000.
    env.maxRetries = static_cast<int>(std::min<uint64_t>(count, 1000));
  }
  if (std::string limit = environmentValue("VAULT_RATE_LIMIT"); !limit.empty()) {
    SK_ASSIGN_OR_RETURN(env.rateLimit, parseRateLimit(limit));
  }
  if (std::string timeout = environmentValue("VAULT_CLIENT_TIMEOUT"); !timeout.empty()) {
    auto parsed = parseDuration(timeout);
    if (!parsed) return fail("could not parse \"VAULT_CLIENT_TIMEOUT\"");
    // The timeout is truncated to whole milliseconds, so "1500us" gives 1 ms.
    env.clientTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  }
  SK_ASSIGN_OR_RETURN(env.tls.skipVerify, boolVariable("VAULT_SKIP_VERIFY"));
  SK_ASSIGN_OR_RETURN(env.srvLookup, boolVariable("VAULT_SRV_LOOKUP"));
  env.tls.serverName = environmentValue("VAULT_TLS_SERVER_NAME");

  env.proxy = environmentValue("VAULT_PROXY_ADDR");
  if (env.proxy.empty()) env.proxy = environmentValue("VAULT_HTTP_PROXY");
  // VAULT_PROXY_ADDR wins, and only a non-empty proxy is checked as an address.
  if (!env.proxy.empty()) SK_TRY(parseAddress(env.proxy));
  SK_ASSIGN_OR_RETURN(env.disableRedirects, boolVariable("VAULT_DISABLE_REDIRECTS"));

  std::string certFile = environmentValue("VAULT_CLIENT_CERT");
  std::string keyFile = environmentValue("VAULT_CLIENT_KEY");
  // The certificate and key must come as a pair; either one alone is an error.
  if (!certFile.empty() && !keyFile.empty()) {
    SK_ASSIGN_OR_RETURN(env.tls.clientPair, loadKeyPair(certFile, keyFile));
  } else if (!certFile.empty() || !keyFile.empty()) {
    return fail("both client cert and client key must be provided");
  }
  // Anchors load last, so any earlier variable's error is reported first.
  SK_ASSIGN_OR_RETURN(env.tls.anchors, loadTrustAnchors());
  return env;
}

}  // namespace sealkeep::vault::http
