// Runs one format through every path of the engine and compares each with the expected text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "print/Format.h"
#include "print/FormatPlan.h"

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

// A format's plan, built at run time by the builder that makes literal formats' plans at
// compile time.
struct RunTimePlan {
  std::vector<FormatStep> Steps;
  std::string Text;
  bool Fits = false;
  FormatPlan View() const { return {Steps.data(), Text.data()}; }
};

template <typename FormatChar>
RunTimePlan PlanOf(const FormatChar* Format) {
  RunTimePlan Plan;
  const FormatPlanSize Size = BuildFormatPlan(Format, nullptr, nullptr);
  Plan.Steps.resize(Size.StepCount + 1);
  Plan.Text.resize(Size.TextLength);
  BuildFormatPlan(Format, Plan.Steps.data(), Plan.Text.data());
  Plan.Fits = Size.Fits;
  return Plan;
}

// The plan of Format (FormatFlag says whether it is wide) against the engine, both into wide
// output: the same text and result in every window up to a little past the whole text (the
// same cut) and in one with room to spare (where the plan writes directly), and the same count
// when measuring.
inline ::testing::AssertionResult PlanAgreesWithEngine(const VOID* Format, UINTN FormatFlag,
                                                       const SlotList& Slots,
                                                       UINTN ExpectedLength) {
  const RunTimePlan Plan = FormatFlag != 0 ? PlanOf(static_cast<const CHAR16*>(Format))
                                           : PlanOf(static_cast<const CHAR8*>(Format));
  if (!Plan.Fits) {
    return ::testing::AssertionFailure() << "no plan holds the format";
  }
  const FormatPlan View = Plan.View();
  constexpr CHAR16 Fence = 0x7E;
  std::vector<UINTN> Sizes;
  for (UINTN Size = 1; Size <= ExpectedLength + 2 && Size <= 80; ++Size) {
    Sizes.push_back(Size);
  }
  Sizes.push_back(ExpectedLength + 100);
  for (const UINTN Size : Sizes) {
    std::u16string Engine;
    UINTN EngineResult = 0;
    ::testing::AssertionResult Fenced = FormatIntoFenced<CHAR16>(
        Size, FormatFlag | WideOutput, Format, Slots, &Engine, &EngineResult);
    if (!Fenced) {
      return Fenced << " (engine, window " << Size << ")";
    }
    std::vector<CHAR16> Buffer(Size + 8, Fence);
    const UINTN Result = RunFormatPlan(Buffer.data(), Size, 0, &View, ViewSlots(Slots));
    if (Result != EngineResult || Buffer[Result] != 0 ||
        std::u16string(Buffer.data(), Result) != Engine) {
      return ::testing::AssertionFailure() << "plan and engine differ in a window of " << Size;
    }
    for (UINTN Index = Result + 1; Index < Buffer.size(); ++Index) {
      if (Buffer[Index] != Fence) {
        return ::testing::AssertionFailure() << "plan wrote past the text in a window of " << Size;
      }
    }
  }
  const UINTN Measured = RunFormatPlan(nullptr, 0, MeasureOnly, &View, ViewSlots(Slots));
  if (Measured != ExpectedLength) {
    return ::testing::AssertionFailure() << "plan measured " << Measured;
  }
  return ::testing::AssertionSuccess();
}

// Format is ASCII. Every combination of narrow and wide format and output must give Expected,
// and MeasureOnly its length; the format's plan must give the same texts.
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
    ::testing::AssertionResult Planned = PlanAgreesWithEngine(Text, FormatFlag, Slots, Measured);
    if (!Planned) {
      return Planned << " (" << Mode << ")";
    }
  }
  return ::testing::AssertionSuccess();
}
