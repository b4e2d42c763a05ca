// The number and address readers side by side with what a user would call instead, on the same
// text (narrow for the C library): ParseDecimalText and ParseHexText against std::from_chars and
// strtoull for 1-, 5-, 10- and 20-digit numbers; the IPv4 and IPv6 readers against inet_pton;
// ParseGuidText against a plain hand parser; and an IPv6 address followed by 100,000 more
// characters, which costs one scan for the length bound. Each benchmark is named
// <row>/<routine>, so a run lists the readers of one text next to each other, and after the
// table the run prints each row's ratio, ours over the peer. A 20-digit hexadecimal number has
// four leading zeros to fit 64 bits.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/AddressParsing.h"
#include "base/NumberParsing.h"

#include "bench/RunTimes.h"

namespace {

struct Sample {
  std::string Narrow;
  std::u16string Wide;
};

Sample MakeSample(const std::string& Text) { return {Text, {Text.begin(), Text.end()}}; }

// The wide readers must agree with the narrow ones, or the comparison means nothing.
bool NumbersAgree(const Sample& Number, int Base) {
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
    benchmark::DoNotOptimize(Text);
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
    benchmark::DoNotOptimize(Text);
    char* End = nullptr;
    benchmark::DoNotOptimize(std::strtoull(Text, &End, Base));
    benchmark::DoNotOptimize(End);
  }
}

// An address text: the routine under test reads Wide; inet_pton reads Narrow (the address
// alone, which is all it accepts).
struct AddressSample {
  std::u16string Wide;
  std::string Narrow;
};

template <size_t Size, EFI_STATUS (*Parse)(const CHAR16*, UINT8*)>
void ReadAddress(benchmark::State& State, const AddressSample& Address) {
  const CHAR16* Text = Address.Wide.c_str();
  for ([[maybe_unused]] auto _ : State) {
    benchmark::DoNotOptimize(Text);
    UINT8 Bytes[Size];
    benchmark::DoNotOptimize(Parse(Text, Bytes));
    benchmark::DoNotOptimize(Bytes);
  }
}

template <size_t Size, int Family>
void ReadAddressWithInetPton(benchmark::State& State, const AddressSample& Address) {
  const char* Text = Address.Narrow.c_str();
  for ([[maybe_unused]] auto _ : State) {
    benchmark::DoNotOptimize(Text);
    unsigned char Bytes[Size];
    benchmark::DoNotOptimize(inet_pton(Family, Text, Bytes));
    benchmark::DoNotOptimize(Bytes);
  }
}

// The least any reader of a bounded text must do: find its terminator.
void ScanToTerminator(benchmark::State& State, const AddressSample& Address) {
  const CHAR16* Text = Address.Wide.c_str();
  for ([[maybe_unused]] auto _ : State) {
    benchmark::DoNotOptimize(Text);
    benchmark::DoNotOptimize(std::char_traits<char16_t>::length(Text));
  }
}

// A plain GUID reader for the 36-character form: a dash at each of the four places, a
// hexadecimal digit everywhere else, two digits to a byte, the first three fields reversed.
int HandHexDigit(char16_t Character) {
  if (Character >= u'0' && Character <= u'9') {
    return Character - u'0';
  }
  if (Character >= u'a' && Character <= u'f') {
    return Character - u'a' + 10;
  }
  if (Character >= u'A' && Character <= u'F') {
    return Character - u'A' + 10;
  }
  return -1;
}

bool HandParseGuid(const char16_t* Text, uint8_t (&Guid)[16]) {
  static constexpr uint8_t ByteOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t Bytes[16];
  size_t Filled = 0;
  for (size_t Position = 0; Position < 36;) {
    if (Position == 8 || Position == 13 || Position == 18 || Position == 23) {
      if (Text[Position] != u'-') {
        return false;
      }
      ++Position;
      continue;
    }
    const int High = HandHexDigit(Text[Position]);
    const int Low = High < 0 ? -1 : HandHexDigit(Text[Position + 1]);
    if (Low < 0) {
      return false;
    }
    Bytes[Filled++] = static_cast<uint8_t>(High << 4 | Low);
    Position += 2;
  }
  for (size_t Index = 0; Index < 16; ++Index) {
    Guid[ByteOrder[Index]] = Bytes[Index];
  }
  return true;
}

void ReadGuid(benchmark::State& State, const Sample& Text) {
  for ([[maybe_unused]] auto _ : State) {
    const CHAR16* Characters = Text.Wide.c_str();
    benchmark::DoNotOptimize(Characters);
    EFI_GUID Guid;
    benchmark::DoNotOptimize(ParseGuidText(Characters, &Guid));
    benchmark::DoNotOptimize(Guid);
  }
}

void ReadGuidByHand(benchmark::State& State, const Sample& Text) {
  for ([[maybe_unused]] auto _ : State) {
    const char16_t* Characters = Text.Wide.c_str();
    benchmark::DoNotOptimize(Characters);
    uint8_t Guid[16];
    benchmark::DoNotOptimize(HandParseGuid(Characters, Guid));
    benchmark::DoNotOptimize(Guid);
  }
}

AddressSample MakeAddress(const std::string& Text) { return {{Text.begin(), Text.end()}, Text}; }

const Sample Decimal[] = {MakeSample("7"), MakeSample("12345"), MakeSample("1234567890"),
                          MakeSample("12345678901234567890")};
const Sample Hex[] = {MakeSample("7"), MakeSample("1A2B3"), MakeSample("1A2B3C4D5E"),
                      MakeSample("00001A2B3C4D5E6F7A8B")};
const Sample Guid = MakeSample("18A3C6DC-5EEA-48C8-A1C1-B53389F98999");

const AddressSample Ipv4 = MakeAddress("192.168.100.200");
const AddressSample Ipv6Full = MakeAddress("2001:0db8:85a3:0000:0000:8a2e:0370:7334");
const AddressSample Ipv6Compressed = MakeAddress("fe80::1:2");
// inet_pton reads the embedded IPv4 address; ours stops at its first dot (::ffff:192), as the
// text form allows no dotted part, so only the time compares.
const AddressSample Ipv6EmbeddedIpv4 = MakeAddress("::ffff:192.168.1.1");
const AddressSample Ipv6Trailing = {
    u"2001:0db8:85a3:0000:0000:8a2e:0370:7334" + std::u16string(100000, u'x'),
    "2001:0db8:85a3:0000:0000:8a2e:0370:7334"};

std::string NameOf(const char* Kind, const Sample& Number, const char* Reader) {
  return std::string(Kind) + "-" + std::to_string(Number.Narrow.size()) + "/" + Reader;
}

// The three readers of one number, registered one after the other so they are listed together.
#define REGISTER_READERS(Kind, Number, Base, Ours)                                                \
  benchmark::RegisterBenchmark(NameOf(Kind, Number, Ours).c_str(), ReadWithParser, Number, Base), \
      benchmark::RegisterBenchmark(NameOf(Kind, Number, "from_chars").c_str(), ReadWithFromChars, \
                                   Number, Base),                                                 \
      benchmark::RegisterBenchmark(NameOf(Kind, Number, "strtoull").c_str(), ReadWithStrtoull,    \
                                   Number, Base)

#define REGISTER_IPV6(Row, Sample)                                                          \
  benchmark::RegisterBenchmark(Row "/ours", ReadAddress<16, ParseIpv6AddressText>, Sample), \
      benchmark::RegisterBenchmark(Row "/inet_pton", ReadAddressWithInetPton<16, AF_INET6>, \
                                   Sample)

// Registered while the program starts and kept for its whole life.
benchmark::internal::Benchmark* const Registered[] = {
    REGISTER_READERS("decimal", Decimal[0], 10, "ours"),
    REGISTER_READERS("decimal", Decimal[1], 10, "ours"),
    REGISTER_READERS("decimal", Decimal[2], 10, "ours"),
    REGISTER_READERS("decimal", Decimal[3], 10, "ours"),
    REGISTER_READERS("hex", Hex[0], 16, "ours"),
    REGISTER_READERS("hex", Hex[1], 16, "ours"),
    REGISTER_READERS("hex", Hex[2], 16, "ours"),
    REGISTER_READERS("hex", Hex[3], 16, "ours"),
    benchmark::RegisterBenchmark("ipv4/ours", ReadAddress<4, ParseIpv4AddressText>, Ipv4),
    benchmark::RegisterBenchmark("ipv4/inet_pton", ReadAddressWithInetPton<4, AF_INET>, Ipv4),
    REGISTER_IPV6("ipv6-full", Ipv6Full),
    REGISTER_IPV6("ipv6-compressed", Ipv6Compressed),
    REGISTER_IPV6("ipv6-embedded-ipv4", Ipv6EmbeddedIpv4),
    REGISTER_IPV6("ipv6-trailing-100000", Ipv6Trailing),
    benchmark::RegisterBenchmark("ipv6-trailing-100000/scan", ScanToTerminator, Ipv6Trailing),
    benchmark::RegisterBenchmark("guid/ours", ReadGuid, Guid),
    benchmark::RegisterBenchmark("guid/hand", ReadGuidByHand, Guid),
};

// Each row: ours, and the peer it is held to.
struct RatioRow {
  std::string Row;
  const char* Peer;
};

std::vector<RatioRow> RatioRows() {
  std::vector<RatioRow> Rows;
  for (const Sample& Number : Decimal) {
    Rows.push_back({"decimal-" + std::to_string(Number.Narrow.size()), "from_chars"});
  }
  for (const Sample& Number : Hex) {
    Rows.push_back({"hex-" + std::to_string(Number.Narrow.size()), "from_chars"});
  }
  for (const char* Address :
       {"ipv4", "ipv6-full", "ipv6-compressed", "ipv6-embedded-ipv4", "ipv6-trailing-100000"}) {
    Rows.push_back({Address, "inet_pton"});
  }
  Rows.push_back({"ipv6-trailing-100000", "scan"});
  Rows.push_back({"guid", "hand"});
  return Rows;
}

// Prints, after the table, ours over the row's peer.
class RatioReporter : public RunTimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %-11s %12s %12s %10s\n", "row", "peer", "ours ns", "peer ns", "ours/peer");
    for (const RatioRow& Each : RatioRows()) {
      const double Ours = TimeOf(Each.Row + "/ours");
      const double Peer = TimeOf(Each.Row + "/" + Each.Peer);
      if (Ours == 0 || Peer == 0) {
        continue;  // filtered out of this run
      }
      std::printf("%-22s %-11s %12.1f %12.1f %10.2f\n", Each.Row.c_str(), Each.Peer, Ours, Peer,
                  Ours / Peer);
    }
  }
};

template <size_t Size, EFI_STATUS (*Parse)(const CHAR16*, UINT8*), int Family>
bool AddressAgrees(const AddressSample& Address) {
  UINT8 Ours[Size] = {};
  unsigned char Theirs[Size] = {};
  return Parse(Address.Wide.c_str(), Ours) == EFI_SUCCESS &&
         inet_pton(Family, Address.Narrow.c_str(), Theirs) == 1 &&
         std::memcmp(Ours, Theirs, Size) == 0;
}

// The texts every reader must read the same, checked before anything is timed.
bool ReadersAgree() {
  bool Agree = true;
  for (const Sample& Number : Decimal) {
    Agree = NumbersAgree(Number, 10) && Agree;
  }
  for (const Sample& Number : Hex) {
    Agree = NumbersAgree(Number, 16) && Agree;
  }
  Agree = AddressAgrees<4, ParseIpv4AddressText, AF_INET>(Ipv4) && Agree;
  for (const AddressSample* Address : {&Ipv6Full, &Ipv6Compressed, &Ipv6Trailing}) {
    Agree = AddressAgrees<16, ParseIpv6AddressText, AF_INET6>(*Address) && Agree;
  }
  // The embedded form reads as ::ffff:192, its first group after ffff taken as hexadecimal.
  UINT8 Embedded[16] = {};
  const UINT8 EmbeddedExpected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x01, 0x92};
  Agree = ParseIpv6AddressText(Ipv6EmbeddedIpv4.Wide.c_str(), Embedded) == EFI_SUCCESS &&
          std::memcmp(Embedded, EmbeddedExpected, 16) == 0 && Agree;
  EFI_GUID Ours;
  uint8_t Hand[16];
  Agree = ParseGuidText(Guid.Wide.c_str(), &Ours) == EFI_SUCCESS &&
          HandParseGuid(Guid.Wide.c_str(), Hand) && std::memcmp(&Ours, Hand, 16) == 0 && Agree;
  return Agree;
}

}  // namespace

int main(int Count, char** Arguments) {  // NOLINT(bugprone-exception-escape): a failure ends it
  if (!ReadersAgree()) {
    std::fprintf(stderr, "bench: the readers disagree on a text\n");
    return 1;
  }
  benchmark::Initialize(&Count, Arguments);
  if (benchmark::ReportUnrecognizedArguments(Count, Arguments)) {
    return 1;
  }
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
