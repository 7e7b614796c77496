/*
 * Lexical path handling. cleanPath splits on '/', keeps a stack of segments as it resolves "." and
 * "..", then rejoins them, and joinPath builds on it.
 */
#include "base/paths.h"

#include <vector>

namespace sealkeep {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The "<=" makes the segment after the last '/', possibly empty, get processed too.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." removes the previous segment unless that segment is itself a kept "..". At the root
      // it is dropped, since "/.." is "/". For example, "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view relative) {
  // An empty dir with an empty relative path gives "", not ".".
  if (dir.empty()) return relative.empty() ? "" : cleanPath(relative);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(relative);
  return cleanPath(joined);
}

}  // namespace sealkeep
