#include "base/utf8.h"

#include <unistr.h>

namespace sealkeep {

Utf8Char decodeUtf8(std::string_view text, size_t at) {
  ucs4_t codePoint = 0;
  // libunistring refuses overlong forms, surrogates and points beyond
  // U+10FFFF, and tells a sequence cut short (-2) from a bad one (-1).
  const int length = u8_mbtoucr(&codePoint, reinterpret_cast<const uint8_t*>(text.data() + at), text.size() - at);
  if (length <= 0) return {};
  return {static_cast<char32_t>(codePoint), static_cast<size_t>(length)};
}

size_t utf8CutLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t cut = maxBytes;
  // Back over continuation bytes to the start of the sequence the cut would split.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) {
    --cut;
  }
  return cut;
}

}  // namespace sealkeep
