// Node bytes and the parse expectation the device-path tests share: joining a node's pieces,
// runs of zeros and their hexadecimal text, and a table of texts with the exact bytes each
// parses to.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tools/DevicePathStrings.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// The pieces of a node or a path, joined in order.
inline Bytes Join(std::initializer_list<Bytes> Pieces) {
  Bytes Joined;
  for (const Bytes& Piece : Pieces) {
    Joined.insert(Joined.end(), Piece.begin(), Piece.end());
  }
  return Joined;
}

// Count zero bytes.
inline Bytes Zeros(size_t Count) { return Bytes(Count, 0); }

// The hexadecimal text of Count zero bytes.
inline std::string ZeroHex(size_t Count) { return std::string(2 * Count, '0'); }

// A node text and the exact bytes it parses to.
struct ParseCase {
  std::string Text;
  Bytes Expected;
};

// Each case's text parses to exactly its bytes; a failure names the text.
inline void ExpectParses(const std::vector<ParseCase>& Cases) {
  for (const ParseCase& Case : Cases) {
    EXPECT_EQ(devpath::NodeFromText(Case.Text), std::optional<Bytes>(Case.Expected)) << Case.Text;
  }
}

}  // namespace codectest
