// Load options built byte by byte for the decoder and command tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace loadoptiontest {

using Bytes = std::vector<uint8_t>;

inline const Bytes HardwareNode = {0x01, 0x07, 0x06, 0x00, 0x01, 0x02};  // HardwarePath(0x7,0102)
inline const Bytes MessagingNode = {0x03, 0xEE, 0x05, 0x00, 0xAB};       // Msg(0xEE,AB)
inline const Bytes EndInstance = {0x7F, 0x01, 0x04, 0x00};
inline const Bytes End = {0x7F, 0xFF, 0x04, 0x00};

inline Bytes Concatenate(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes& Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

// Attributes, FilePathListLength (of PathList unless given), the description in UTF-16 with
// its zero, the path list, the optional data.
inline Bytes LoadOptionBytes(uint32_t Attributes, const std::u16string& Description,
                             const Bytes& PathList, const Bytes& OptionalData,
                             int PathListLength = -1) {
  const auto Length = static_cast<uint16_t>(PathListLength < 0 ? PathList.size() : PathListLength);
  Bytes Option = {static_cast<uint8_t>(Attributes),       static_cast<uint8_t>(Attributes >> 8),
                  static_cast<uint8_t>(Attributes >> 16), static_cast<uint8_t>(Attributes >> 24),
                  static_cast<uint8_t>(Length),           static_cast<uint8_t>(Length >> 8)};
  for (const char16_t Character : Description) {
    Option.push_back(static_cast<uint8_t>(Character));
    Option.push_back(static_cast<uint8_t>(Character >> 8));
  }
  Option.push_back(0);
  Option.push_back(0);
  Option.insert(Option.end(), PathList.begin(), PathList.end());
  Option.insert(Option.end(), OptionalData.begin(), OptionalData.end());
  return Option;
}

// As efivarfs shows a variable: 4 attribute bytes (non-volatile, boot and runtime access).
inline Bytes WithVariablePrefix(const Bytes& Option) {
  return Concatenate({{0x07, 0x00, 0x00, 0x00}, Option});
}

}  // namespace loadoptiontest
