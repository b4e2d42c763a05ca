// Runs one format through every path of the engine and compares each with the expected text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "print/Format.h"

using SlotList = std::vector<UINT64>;

template <typename T>
UINT64 SlotOf(T Value) {
  return ToFormatSlot(Value);
}

inline std::u16string WidenAscii(std::string_view Text) {
  std::u16string Wide;
  for (char Character : Text) {
    Wide.push_back(static_cast<CHAR16>(static_cast<UINT8>(Character)));
  }
  return Wide;
}

inline FormatArguments ViewSlots(const SlotList& Slots) { return {Slots.data(), Slots.size()}; }

// Formats into a buffer of Size characters, fenced by a pattern, and checks that nothing past
// the terminator changed. Returns the text before the terminator and the result.
template <typename OutputChar>
::testing::AssertionResult FormatIntoFenced(UINTN Size, UINTN Flags, const VOID* Format,
                                            const SlotList& Slots,
                                            std::basic_string<OutputChar>* Text, UINTN* Result) {
  constexpr OutputChar Fence = static_cast<OutputChar>(0x7E);
  std::vector<OutputChar> Buffer(Size + 8, Fence);
  *Result = FormatToBuffer(Buffer.data(), Size, Flags, Format, ViewSlots(Slots));
  if (*Result >= Size) {
    return ::testing::AssertionFailure() << "result " << *Result << " leaves no terminator";
  }
  if (Buffer[*Result] != 0) {
    return ::testing::AssertionFailure() << "no terminator after " << *Result << " characters";
  }
  for (UINTN Index = *Result + 1; Index < Buffer.size(); ++Index) {
    if (Buffer[Index] != Fence) {
      return ::testing::AssertionFailure() << "character " << Index << " written past the text";
    }
  }
  Text->assign(Buffer.data(), *Result);
  return ::testing::AssertionSuccess();
}

// Format is ASCII. Every combination of narrow and wide format and output must give Expected,
// and MeasureOnly its length.
inline ::testing::AssertionResult FormatsAs(const char* Format, const SlotList& Slots,
                                            std::string_view Expected) {
  const std::u16string WideFormatText = WidenAscii(Format);
  const std::u16string WideExpected = WidenAscii(Expected);
  for (const UINTN FormatFlag : {static_cast<UINTN>(0), WideFormat}) {
    const VOID* Text = FormatFlag != 0 ? static_cast<const VOID*>(WideFormatText.c_str())
                                       : static_cast<const VOID*>(Format);
    const char* Mode = FormatFlag != 0 ? "wide format" : "narrow format";
    std::string Narrow;
    std::u16string Wide;
    UINTN Result = 0;
    ::testing::AssertionResult Fenced =
        FormatIntoFenced<CHAR8>(Expected.size() + 16, FormatFlag, Text, Slots, &Narrow, &Result);
    if (!Fenced) {
      return Fenced << " (" << Mode << ", narrow output)";
    }
    if (Narrow != Expected) {
      return ::testing::AssertionFailure()
             << "\"" << Narrow << "\" (" << Mode << ", narrow output)";
    }
    Fenced = FormatIntoFenced<CHAR16>(Expected.size() + 16, FormatFlag | WideOutput, Text, Slots,
                                      &Wide, &Result);
    if (!Fenced) {
      return Fenced << " (" << Mode << ", wide output)";
    }
    if (Wide != WideExpected) {
      return ::testing::AssertionFailure() << "wide output differs (" << Mode << ")";
    }
    const UINTN Measured =
        FormatToBuffer(nullptr, 0, FormatFlag | MeasureOnly, Text, ViewSlots(Slots));
    if (Measured != Expected.size()) {
      return ::testing::AssertionFailure() << "measured " << Measured << " (" << Mode << ")";
    }
  }
  return ::testing::AssertionSuccess();
}
