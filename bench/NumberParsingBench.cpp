// ParseDecimalText and ParseHexText side by side with std::from_chars and strtoull on the same
// digits (as narrow text), for 1-, 5-, 10- and 20-digit numbers, and ParseGuidText. Each
// benchmark is named <kind>/<digits>/<routine>, so a run lists the three readers of one number
// next to each other. A 20-digit hexadecimal number has four leading zeros to fit 64 bits.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/AddressParsing.h"
#include "base/NumberParsing.h"

namespace {

struct Sample {
  std::string Narrow;
  std::u16string Wide;
};

Sample MakeSample(const std::string& Digits) { return {Digits, {Digits.begin(), Digits.end()}}; }

// The wide readers must agree with the narrow ones, or the comparison means nothing.
bool Agree(const Sample& Number, int Base) {
  UINTN Wide = 0;
  const EFI_STATUS Status = Base == 10 ? ParseDecimalText(Number.Wide.c_str(), nullptr, &Wide)
                                       : ParseHexText(Number.Wide.c_str(), nullptr, &Wide);
  uint64_t Narrow = 0;
  std::from_chars(Number.Narrow.data(), Number.Narrow.data() + Number.Narrow.size(), Narrow, Base);
  return Status == EFI_SUCCESS && Wide == Narrow &&
         std::strtoull(Number.Narrow.c_str(), nullptr, Base) == Narrow;
}

void ReadWithParser(benchmark::State& State, const Sample& Number, int Base) {
  const CHAR16* Text = Number.Wide.c_str();
  for ([[maybe_unused]] auto _ : State) {
    const CHAR16* End = nullptr;
    UINTN Value = 0;
    benchmark::DoNotOptimize(Base == 10 ? ParseDecimalText(Text, &End, &Value)
                                        : ParseHexText(Text, &End, &Value));
    benchmark::DoNotOptimize(Value);
    benchmark::DoNotOptimize(End);
  }
}

void ReadWithFromChars(benchmark::State& State, const Sample& Number, int Base) {
  const char* First = Number.Narrow.data();
  const char* Last = First + Number.Narrow.size();
  for ([[maybe_unused]] auto _ : State) {
    benchmark::DoNotOptimize(First);
    uint64_t Value = 0;
    const std::from_chars_result Result = std::from_chars(First, Last, Value, Base);
    benchmark::DoNotOptimize(Value);
    benchmark::DoNotOptimize(Result.ptr);
  }
}

void ReadWithStrtoull(benchmark::State& State, const Sample& Number, int Base) {
  const char* Text = Number.Narrow.c_str();
  for ([[maybe_unused]] auto _ : State) {
    char* End = nullptr;
    benchmark::DoNotOptimize(std::strtoull(Text, &End, Base));
    benchmark::DoNotOptimize(End);
  }
}

void ReadGuid(benchmark::State& State, const Sample& Text) {
  for ([[maybe_unused]] auto _ : State) {
    EFI_GUID Guid;
    benchmark::DoNotOptimize(ParseGuidText(Text.Wide.c_str(), &Guid));
    benchmark::DoNotOptimize(Guid);
  }
}

const Sample Decimal[] = {MakeSample("7"), MakeSample("12345"), MakeSample("1234567890"),
                          MakeSample("12345678901234567890")};
const Sample Hex[] = {MakeSample("7"), MakeSample("1A2B3"), MakeSample("1A2B3C4D5E"),
                      MakeSample("00001A2B3C4D5E6F7A8B")};
const Sample Guid = MakeSample("18A3C6DC-5EEA-48C8-A1C1-B53389F98999");

std::string NameOf(const char* Kind, const Sample& Number, const char* Reader) {
  return std::string(Kind) + "/" + std::to_string(Number.Narrow.size()) + "/" + Reader;
}

// The three readers of one number, registered one after the other so they are listed together.
#define REGISTER_READERS(Kind, Number, Base, Ours)                                                \
  benchmark::RegisterBenchmark(NameOf(Kind, Number, Ours).c_str(), ReadWithParser, Number, Base), \
      benchmark::RegisterBenchmark(NameOf(Kind, Number, "from_chars").c_str(), ReadWithFromChars, \
                                   Number, Base),                                                 \
      benchmark::RegisterBenchmark(NameOf(Kind, Number, "strtoull").c_str(), ReadWithStrtoull,    \
                                   Number, Base)

// Registered while the program starts and kept for its whole life.
benchmark::internal::Benchmark* const Registered[] = {
    REGISTER_READERS("decimal", Decimal[0], 10, "ParseDecimalText"),
    REGISTER_READERS("decimal", Decimal[1], 10, "ParseDecimalText"),
    REGISTER_READERS("decimal", Decimal[2], 10, "ParseDecimalText"),
    REGISTER_READERS("decimal", Decimal[3], 10, "ParseDecimalText"),
    REGISTER_READERS("hex", Hex[0], 16, "ParseHexText"),
    REGISTER_READERS("hex", Hex[1], 16, "ParseHexText"),
    REGISTER_READERS("hex", Hex[2], 16, "ParseHexText"),
    REGISTER_READERS("hex", Hex[3], 16, "ParseHexText"),
    benchmark::RegisterBenchmark("guid/36/ParseGuidText", ReadGuid, Guid),
};

}  // namespace

int main(int Count, char** Arguments) {
  for (const Sample& Number : Decimal) {
    if (!Agree(Number, 10)) {
      std::fprintf(stderr, "bench: readers disagree on %s\n", Number.Narrow.c_str());
      return 1;
    }
  }
  for (const Sample& Number : Hex) {
    if (!Agree(Number, 16)) {
      std::fprintf(stderr, "bench: readers disagree on %s\n", Number.Narrow.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&Count, Arguments);
  if (benchmark::ReportUnrecognizedArguments(Count, Arguments)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
