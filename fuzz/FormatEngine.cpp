// Fuzzes FormatToBuffer: a format (narrow or wide) and up to eight arguments come from the
// input; text, GUID and time arguments point into heap blocks of exactly their size, so ASan
// sees any read past them. For every input: the measured count equals what a buffer of
// exactly that size receives, and a smaller buffer receives a prefix of it followed by a zero.
//
// Input: flags byte (bit 0 wide format, bit 1 wide output, bit 2 wide texts and a wide format
// at odd addresses, as inside a byte-packed device-path node), small-size byte, argument count
// byte, then each argument as a length byte (bit 7: null) and its bytes, then the format.
// A wide format the literal check would plan as direct must give the engine's wide text through
// the direct writer in every window the writer does not decline.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/UnalignedText.h"
#include "firmware/EfiTime.h"
#include "print/Format.h"
#include "print/FormatCheck.h"
#include "print/FormatDirect.h"
#include "print/FormatDirective.h"

namespace {

struct FuzzReader {
  const uint8_t* Data;
  size_t Size;
  size_t Offset;
};

uint8_t TakeByte(FuzzReader* Reader) {
  return Reader->Offset < Reader->Size ? Reader->Data[Reader->Offset++] : 0;
}

std::vector<uint8_t> TakeBytes(FuzzReader* Reader, size_t Count) {
  std::vector<uint8_t> Bytes(Count, 0);
  for (size_t Index = 0; Index < Count; ++Index) {
    Bytes[Index] = TakeByte(Reader);
  }
  return Bytes;
}

// Heap blocks the slots point into; each is exactly as long as its contents.
struct SlotStorage {
  std::vector<std::unique_ptr<uint8_t[]>> Blocks;
};

UINT64 StoreBlock(SlotStorage* Storage, const std::vector<uint8_t>& Bytes) {
  auto Block = std::make_unique<uint8_t[]>(Bytes.size());
  if (!Bytes.empty()) {
    std::memcpy(Block.get(), Bytes.data(), Bytes.size());
  }
  const UINT64 Address = reinterpret_cast<UINTN>(Block.get());
  Storage->Blocks.push_back(std::move(Block));
  return Address;
}

// With Odd, the block holds one byte before Bytes and the address returned is that of Bytes.
UINT64 StoreOddOrEven(SlotStorage* Storage, std::vector<uint8_t> Bytes, bool Odd) {
  if (!Odd) {
    return StoreBlock(Storage, Bytes);
  }
  Bytes.insert(Bytes.begin(), 0);
  return StoreBlock(Storage, Bytes) + 1;
}

// One argument from the input: a length byte (bit 7 asks for a null pointer) and its bytes.
struct SlotBytes {
  bool Null;
  std::vector<uint8_t> Bytes;
};

SlotBytes TakeSlotBytes(FuzzReader* Reader) {
  const uint8_t Length = TakeByte(Reader);
  return {(Length & 0x80) != 0, TakeBytes(Reader, Length % 64)};
}

// The input's bytes made into what the directive takes, as a correct caller would pass it:
// a pointer conversion gets a block of the right kind, so every text and record it reads is
// owned by the fuzzer and fenced by ASan; a number takes the bytes as an integer.
UINT64 MakeSlot(FormatConversionClass Class, const SlotBytes& Input, bool OddWideText,
                SlotStorage* Storage) {
  std::vector<uint8_t> Bytes = Input.Bytes;
  switch (Class) {
    case FormatConversionClass::NarrowText:
      if (Input.Null) {
        return 0;
      }
      Bytes.push_back(0);
      return StoreBlock(Storage, Bytes);
    case FormatConversionClass::WideText:
      if (Input.Null) {
        return 0;
      }
      Bytes.resize(Bytes.size() & ~static_cast<size_t>(1));
      Bytes.push_back(0);
      Bytes.push_back(0);
      return StoreOddOrEven(Storage, Bytes, OddWideText);
    case FormatConversionClass::Guid:
    case FormatConversionClass::Time:
      if (Input.Null) {
        return 0;
      }
      // One byte in, so the record is misaligned as it may be inside a device-path node.
      Bytes.resize(16);
      return StoreOddOrEven(Storage, Bytes, true);
    default: {
      UINT64 Value = 0;
      for (size_t Index = 0; Index < Bytes.size() && Index < 8; ++Index) {
        Value |= static_cast<UINT64>(Bytes[Index]) << (8 * Index);
      }
      return Value;
    }
  }
}

// Walks the format with the engine's own scanner to learn what each slot is taken for.
template <typename FormatChar>
std::vector<UINT64> MakeSlots(const FormatChar* Text, const std::vector<SlotBytes>& Inputs,
                              bool OddWideText, SlotStorage* Storage) {
  std::vector<UINT64> Slots;
  ForEachFormatSlot(Text, [&](FormatConversionClass Class) {
    if (Slots.size() < Inputs.size()) {
      Slots.push_back(MakeSlot(Class, Inputs[Slots.size()], OddWideText, Storage));
    }
  });
  // Slots the format does not take: the engine must leave them alone.
  while (Slots.size() < Inputs.size()) {
    Slots.push_back(
        MakeSlot(FormatConversionClass::Number, Inputs[Slots.size()], OddWideText, Storage));
  }
  return Slots;
}

// Measured texts beyond this are checked only up to it.
constexpr UINTN LargestCheckedText = 1 << 16;

[[noreturn]] void Fail(const char* What, UINTN Left, UINTN Right) {
  std::fprintf(stderr, "FormatEngine: %s (%llu, %llu)\n", What,
               static_cast<unsigned long long>(Left), static_cast<unsigned long long>(Right));
  std::abort();
}

template <typename OutputChar>
std::vector<OutputChar> FormatInto(UINTN Size, UINTN Flags, const VOID* Format,
                                   FormatArguments Arguments, UINTN* Result) {
  std::vector<OutputChar> Buffer(Size);
  *Result = FormatToBuffer(Buffer.data(), Size, Flags, Format, Arguments);
  if (*Result >= Size) {
    Fail("result leaves no room for the terminator", *Result, Size);
  }
  if (Buffer[*Result] != 0) {
    Fail("text not terminated at the result", *Result, Size);
  }
  return Buffer;
}

template <typename OutputChar>
void CheckWindows(UINTN Flags, const VOID* Format, FormatArguments Arguments, UINTN SmallSize) {
  const UINTN Measured = FormatToBuffer(nullptr, 0, Flags | MeasureOnly, Format, Arguments);
  const bool Whole = Measured < LargestCheckedText;
  const UINTN FullSize = Whole ? Measured + 1 : LargestCheckedText;
  UINTN Written = 0;
  const std::vector<OutputChar> Full =
      FormatInto<OutputChar>(FullSize, Flags, Format, Arguments, &Written);
  if (Written != FullSize - 1) {
    Fail(Whole ? "measured count differs from the count written" : "large text not cut at size - 1",
         Measured, Written);
  }
  const UINTN Size = 1 + SmallSize % FullSize;
  UINTN Cut = 0;
  const std::vector<OutputChar> Small =
      FormatInto<OutputChar>(Size, Flags, Format, Arguments, &Cut);
  if (Cut != Size - 1) {
    Fail("smaller buffer not filled to size - 1", Cut, Size);
  }
  if (std::memcmp(Small.data(), Full.data(), Cut * sizeof(OutputChar)) != 0) {
    Fail("smaller buffer does not hold a prefix of the text", Cut, Size);
  }
}

// The direct writer runs wide formats into wide output, with one slot for each slot the
// format takes (as the literal check makes sure); it is held against the engine's wide output
// with the same slots, zeros past the given ones as the engine reads them.
VOID CheckDirect(const UnalignedChar16* Text, FormatArguments Arguments, UINTN SmallSize) {
  std::u16string Format;
  for (; WideCharacterCode(*Text) != 0; ++Text) {
    Format.push_back(WideCharacterCode(*Text));
  }
  const UINTN Fixed = DirectFormatFixedLength(Format.c_str());
  if (Fixed == NotDirectFormat) {
    return;  // such a format stays with the engine
  }
  UINTN Taken = 0;
  ForEachFormatSlot(Format.c_str(), [&](FormatConversionClass /*Class*/) { ++Taken; });
  std::vector<UINT64> Slots(Arguments.Slots, Arguments.Slots + Arguments.Count);
  Slots.resize(Taken > Slots.size() ? Taken : Slots.size(), 0);
  const FormatArguments Padded = {Slots.data(), Slots.size()};
  const UINTN Flags = WideFormat | WideOutput;
  const UINTN Measured = FormatToBuffer(nullptr, 0, Flags | MeasureOnly, Format.c_str(), Padded);
  const UINTN FullSize = Measured < LargestCheckedText ? Measured + 1 : LargestCheckedText;
  // The whole text, a cut one, and one with room to spare, where the direct writer runs.
  for (const UINTN Window : {FullSize, 1 + SmallSize % FullSize, FullSize + Fixed}) {
    UINTN EngineWritten = 0;
    const std::vector<CHAR16> Engine =
        FormatInto<CHAR16>(Window, Flags, Format.c_str(), Padded, &EngineWritten);
    std::vector<CHAR16> Direct(Window + 8, 0x7E);
    const UINTN Written =
        WriteDirectFormat(Direct.data(), Window, Format.c_str(), Fixed, Slots.data());
    for (UINTN Index = Window; Index < Direct.size(); ++Index) {
      if (Direct[Index] != 0x7E) {
        Fail("direct writer wrote past its window", Index, Window);
      }
    }
    if (Written == DirectFormatNotWritten) {
      continue;
    }
    if (Written != EngineWritten ||
        std::memcmp(Direct.data(), Engine.data(), (Written + 1) * sizeof(CHAR16)) != 0) {
      Fail("direct writer and engine give different texts", Written, EngineWritten);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzReader Reader = {Data, Size, 0};
  const uint8_t Mode = TakeByte(&Reader);
  const UINTN Flags = ((Mode & 1) != 0 ? WideFormat : 0) | ((Mode & 2) != 0 ? WideOutput : 0);
  const bool OddWideText = (Mode & 4) != 0;
  const UINTN SmallSize = TakeByte(&Reader);
  std::vector<SlotBytes> Inputs(TakeByte(&Reader) % 9);
  for (SlotBytes& Input : Inputs) {
    Input = TakeSlotBytes(&Reader);
  }
  // The rest is the format, terminated, in a block of exactly its size.
  std::vector<uint8_t> FormatBytes = TakeBytes(&Reader, Reader.Size - Reader.Offset);
  if ((Flags & WideFormat) != 0) {
    FormatBytes.resize(FormatBytes.size() & ~static_cast<size_t>(1));
    FormatBytes.push_back(0);
  }
  FormatBytes.push_back(0);
  SlotStorage Storage;
  const bool Wide = (Flags & WideFormat) != 0;
  const VOID* Format =
      PointerFromSlot<VOID>(StoreOddOrEven(&Storage, FormatBytes, Wide && OddWideText));
  const std::vector<UINT64> Slots =
      Wide ? MakeSlots(UnalignedWideText(Format), Inputs, OddWideText, &Storage)
           : MakeSlots(static_cast<const CHAR8*>(Format), Inputs, OddWideText, &Storage);
  const FormatArguments Arguments = {Slots.data(), Slots.size()};

  if ((Flags & WideOutput) != 0) {
    CheckWindows<CHAR16>(Flags, Format, Arguments, SmallSize);
  } else {
    CheckWindows<CHAR8>(Flags, Format, Arguments, SmallSize);
  }
  if (Wide) {
    CheckDirect(UnalignedWideText(Format), Arguments, SmallSize);
  }
  return 0;
}
