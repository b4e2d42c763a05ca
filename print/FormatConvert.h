// Second stage of the engine: turning a scanned directive and its argument into an item.
#pragma once

#include "firmware/EfiTypes.h"
#include "print/FormatArguments.h"
#include "print/FormatDirective.h"
#include "print/FormatItem.h"

// Takes the directive's value slot (when its conversion has one), builds the digits or the
// nested text in Work, and describes the result in Item. May add conversion bits to
// Directive->Flags (%X and %p imply zero padding, %p a 64-bit argument).
VOID ConvertDirective(FormatDirective* Directive, FormatArgumentCursor* Arguments,
                      FormatWorkBuffer* Work, FormatItem* Item);

// Saturates instead of wrapping: a measured count stays an upper bound when widths are absurd.
constexpr UINTN SaturatingAdd(UINTN Left, UINTN Right) {
  const UINTN Sum = Left + Right;
  return Sum < Left ? ~static_cast<UINTN>(0) : Sum;
}
