// Runs one format through every path of the engine and compares each with the expected text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "print/Format.h"
#include "print/FormatDirect.h"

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

// A wide Format that the literal check plans as direct (FormatDirect.h), run by the direct
// writer and by the engine into wide output: in every window up to a little past the whole
// text, and in one with room to spare, the direct writer either declines (writing nothing
// past the window) or gives the engine's text and result; in the roomy window it declines
// only a null text. Formats that are not direct are the engine's alone and pass.
inline ::testing::AssertionResult DirectAgreesWithEngine(const CHAR16* Format,
                                                         const SlotList& Slots,
                                                         UINTN ExpectedLength) {
  const UINTN Fixed = DirectFormatFixedLength(Format);
  if (Fixed == NotDirectFormat) {
    return ::testing::AssertionSuccess();
  }
  // The literal check gives the direct writer one slot for each the format takes; the engine
  // reads zeros past the given ones.
  UINTN Taken = 0;
  ForEachFormatSlot(Format, [&](FormatConversionClass /*Class*/) { ++Taken; });
  SlotList Padded = Slots;
  Padded.resize(Taken > Slots.size() ? Taken : Slots.size(), 0);
  constexpr CHAR16 Fence = 0x7E;
  std::vector<UINTN> Sizes;
  for (UINTN Size = 1; Size <= ExpectedLength + 2 && Size <= 80; ++Size) {
    Sizes.push_back(Size);
  }
  const UINTN Roomy = ExpectedLength + Fixed + 1;
  Sizes.push_back(Roomy);
  for (const UINTN Size : Sizes) {
    std::u16string Engine;
    UINTN EngineResult = 0;
    ::testing::AssertionResult Fenced = FormatIntoFenced<CHAR16>(
        Size, WideFormat | WideOutput, Format, Slots, &Engine, &EngineResult);
    if (!Fenced) {
      return Fenced << " (engine, window " << Size << ")";
    }
    std::vector<CHAR16> Buffer(Size + 8, Fence);
    const UINTN Result = WriteDirectFormat(Buffer.data(), Size, Format, Fixed, Padded.data());
    for (UINTN Index = Size; Index < Buffer.size(); ++Index) {
      if (Buffer[Index] != Fence) {
        return ::testing::AssertionFailure() << "direct writer wrote past a window of " << Size;
      }
    }
    if (Result == DirectFormatNotWritten) {
      if (Size == Roomy && Engine.find(u"<null string>") == std::u16string::npos) {
        return ::testing::AssertionFailure() << "direct writer declined a window with room";
      }
      continue;
    }
    if (Result != EngineResult || Buffer[Result] != 0 ||
        std::u16string(Buffer.data(), Result) != Engine) {
      return ::testing::AssertionFailure()
             << "direct writer and engine differ in a window of " << Size;
    }
    for (UINTN Index = Result + 1; Index < Buffer.size(); ++Index) {
      if (Buffer[Index] != Fence) {
        return ::testing::AssertionFailure()
               << "direct writer wrote past the text in a window of " << Size;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Format is ASCII. Every combination of narrow and wide format and output must give Expected,
// and MeasureOnly its length; the direct writer must give the same texts where it runs.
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
    if (FormatFlag != 0) {
      ::testing::AssertionResult Direct =
          DirectAgreesWithEngine(WideFormatText.c_str(), Slots, Measured);
      if (!Direct) {
        return Direct;
      }
    }
  }
  return ::testing::AssertionSuccess();
}
