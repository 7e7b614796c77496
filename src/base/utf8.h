#pragma once

#include <cstddef>
#include <string_view>

namespace sealkeep {

// One UTF-8 sequence read from a text. `length` 0 marks a byte that starts
// no valid sequence (cut short, overlong, a surrogate or beyond U+10FFFF);
// readers take that one byte as U+FFFD and go on with the next.
struct Utf8Char {
  char32_t codePoint = 0;
  size_t length = 0;
};

// The sequence that starts at `text[at]` (`at` < `text.size()`).
Utf8Char decodeUtf8(std::string_view text, size_t at);

// The largest length no greater than `maxBytes` at which `text` can be cut
// without splitting a sequence.
size_t utf8CutLength(std::string_view text, size_t maxBytes);

}  // namespace sealkeep
