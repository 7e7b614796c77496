/*
 * Builds DNS answer messages by hand and checks which target parseSrvAnswer picks. It also checks
 * that a message with no answers, or one cut short, gives nothing.
 */
#include "vault/http/srv.h"

#include <gtest/gtest.h>

#include <vector>

namespace sealkeep::vault::http {
namespace {

// Each value is truncated to its low byte.
void append(std::vector<unsigned char>& out, std::initializer_list<unsigned> bytes) {
  for (unsigned b : bytes) out.push_back(static_cast<unsigned char>(b));
}

// Writes length-prefixed labels ending in a zero byte, the uncompressed name form dn_expand reads.
void appendName(std::vector<unsigned char>& out, std::initializer_list<std::string_view> labels) {
  for (std::string_view label : labels) {
    out.push_back(static_cast<unsigned char>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

void appendSrv(std::vector<unsigned char>& out, unsigned priority, unsigned port,
               std::initializer_list<std::string_view> target) {
  std::vector<unsigned char> data;
  // Priority and port are big-endian, at offsets 0 and 4 where parseSrvAnswer reads them.
  append(data, {priority >> 8, priority & 255, 0, 5, port >> 8, port & 255});
  appendName(data, target);
  // The last two bytes hold the data length, read at offset 8 of the fixed part.
  append(out, {0xc0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, static_cast<unsigned>(data.size())});
  out.insert(out.end(), data.begin(), data.end());
}

TEST(SrvTest, PicksTheLowestPriorityTarget) {
  std::vector<unsigned char> message;
  // Bytes 4–7 set one question and two answers, the counts parseSrvAnswer reads.
  append(message, {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0});
  appendName(message, {"_http", "_tcp", "vault", "test"});
  append(message, {0, 33, 0, 1});
  appendSrv(message, 20, 8300, {"backup", "vault", "test"});
  // The lower priority comes second, so the result shows a choice by priority, not by position.
  appendSrv(message, 10, 8200, {"node1", "vault", "test"});
  auto target = parseSrvAnswer(message.data(), message.size());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "node1.vault.test");
  EXPECT_EQ(target->port, 8200);

  // No answers, or a message cut short, give nothing.
  std::vector<unsigned char> empty(message.begin(), message.begin() + 12);
  // Only the header is kept, with the answer count set to zero.
  empty[7] = 0;
  EXPECT_FALSE(parseSrvAnswer(empty.data(), empty.size()));
  // 20 bytes ends inside the question name, so dn_expand fails.
  EXPECT_FALSE(parseSrvAnswer(message.data(), 20));
}

}  // namespace
}  // namespace sealkeep::vault::http
