/*
 * Standard base64 encoding and strict decoding. The encoder packs each three bytes into 24 bits,
 * emits four 6-bit digits and pads a short final group with "=". The decoder maps characters back
 * through a 256-entry table and reads quanta of up to four digits; a short quantum must be the
 * last, followed by exactly the padding the caller's mode allows, with its unused low bits zero.
 * Any fault records the byte offset and returns the bytes decoded so far.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace sealkeep {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value maps to -1 except the 64 alphabet characters, so "=", "-" or a line break all
// end a quantum in the decoder.
constexpr std::array<int8_t, 256> makeValues() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 256> kValues = makeValues();

Error illegalAt(size_t offset) { return makeError("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes take 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // With one byte left, "f" (0x66) gives n = 0x660000, the digits 25 and 32 ("Zg"), and two "="
  // follow.
  uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += kAlphabet[n >> 18 & 63];
  out += kAlphabet[n >> 12 & 63];
  out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
  out += '=';
  return out;
}

Base64Decoded base64Decode(std::string_view text, bool padded) {
  Base64Decoded result;
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of up to four characters; a short one only at the end.
    uint32_t n = 0;
    int digits = 0;
    size_t start = i;
    // The loop stops on a character outside the alphabet, leaving `i` on it.
    for (; digits < 4 && i < text.size(); ++i, ++digits) {
      int8_t v = kValues[static_cast<unsigned char>(text[i])];
      if (v < 0) break;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    if (digits == 4) {
      result.bytes += static_cast<char>(n >> 16);
      result.bytes += static_cast<char>(n >> 8);
      result.bytes += static_cast<char>(n);
      continue;
    }
    // Fewer than four digits: the final quantum, maybe followed by padding.
    if (digits < 2) {
      // The offset points at the offending character if there is one, else at the lone final
      // digit: "Z" at the end of the text reports its own offset.
      result.error = illegalAt(i < text.size() ? i : start);
      return result;
    }
    size_t pads = 0;
    while (i + pads < text.size() && text[i + pads] == '=') ++pads;
    // Padded: digits and "=" together make four and end the text ("Zg==Zg==" fails at byte 2).
    // Unpadded: no "=" at all and the text ends here.
    bool fits = padded ? digits + pads == 4 && i + pads == text.size() : pads == 0 && i == text.size();
    if (!fits) {
      result.error = illegalAt(i);
      return result;
    }
    // The shift puts the digits where a full quantum would have them, so the byte extraction below
    // is the same.
    n <<= 6 * (4 - digits);
    // Bits beyond the last whole byte must be zero, so each text has one decoding.
    uint32_t spare = digits == 2 ? (n & 0xFFFF) : (n & 0xFF);
    if (spare != 0) {
      result.error = illegalAt(i - 1);
      return result;
    }
    result.bytes += static_cast<char>(n >> 16);
    if (digits == 3) result.bytes += static_cast<char>(n >> 8);
    return result;
  }
  // Reached for empty text or when the text ends on a full quantum.
  return result;
}

}  // namespace sealkeep
