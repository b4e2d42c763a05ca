// Turning fuzz input into wide text, shared by the parsing fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "firmware/EfiTypes.h"

namespace fuzztext {

// One character per input byte, up to the first zero byte. Bytes from 0x80 become U+0100 to
// U+017F, whose low bytes are ASCII: a routine that compares only low bytes is caught.
inline std::vector<CHAR16> CharactersOf(const uint8_t* Data, size_t Size) {
  std::vector<CHAR16> Characters;
  for (size_t Index = 0; Index < Size && Data[Index] != 0; ++Index) {
    const uint8_t Byte = Data[Index];
    Characters.push_back(Byte < 0x80 ? Byte : static_cast<CHAR16>(0x0100 + (Byte - 0x80)));
  }
  return Characters;
}

// The text in a heap block of exactly its characters and terminator, so that AddressSanitizer
// reports any read past the terminator.
inline std::vector<CHAR16> Terminated(const std::vector<CHAR16>& Characters) {
  std::vector<CHAR16> Block(Characters.size() + 1, 0);
  std::copy(Characters.begin(), Characters.end(), Block.begin());
  return Block;
}

inline void Require(bool Holds, const char* What) {
  if (!Holds) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

}  // namespace fuzztext
