// Single nodes through their printers and whole device paths to text and back: realistic
// boot paths and synthetic paths of 1 to 10,000 nodes, with the time per node, the pool bytes
// and allocations per conversion. The floor of every node row and of the synthetic paths to
// text is {fmt}'s compiled format_to of the same text into a char buffer (a plain copy where
// the text is UTF-16 or narrow text up to a zero, which {fmt} does not read); a row's two texts
// must be equal before the run starts. After the table the run prints ours / floor for each
// node row and each synthetic path, fresh and into a kept result.
//   taskset -c 3 build/host/bench/bench_DevicePathBench --benchmark_repetitions=7 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "devicepath/DevicePathCodec.h"
#include "devicepath/DevicePathText.h"
#include "devicepath/GenericNodes.h"
#include "devicepath/HardwareAcpiNodes.h"
#include "devicepath/MediaNodes.h"
#include "devicepath/MessagingNodes.h"
#include "devicepath/NetworkNodes.h"
#include "devicepath/VendorNodes.h"
#include "driver/SmmPool.h"
#include "tools/DevicePathStrings.h"
#include "tools/HostPool.h"

#include "bench/FmtAvailable.h"
#include "bench/RunTimes.h"
#if SMMPOSTCODE_BENCH_FMT
#include <fmt/compile.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& Path, std::initializer_list<uint8_t> Node) { Path.insert(Path.end(), Node); }

void AppendWide(Bytes& Path, const char16_t* Text) {
  for (; *Text != 0; ++Text) {
    Path.push_back(static_cast<uint8_t>(*Text));
    Path.push_back(static_cast<uint8_t>(*Text >> 8));
  }
  Path.push_back(0);
  Path.push_back(0);
}

void AppendEnd(Bytes& Path) { Append(Path, {0x7F, 0xFF, 0x04, 0x00}); }

// A GPT partition, the loader's file path on it and the end node.
void AppendGptLoader(Bytes& Path) {
  Append(Path,
         {0x04, 0x01, 0x2A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4E, 0x3D, 0x2C, 0x1B,
          0x60, 0x5F, 0x7B, 0x4A, 0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3, 0x02, 0x02});
  Append(Path, {0x04, 0x04, 0x30, 0x00});
  AppendWide(Path, u"\\EFI\\BOOT\\BOOTX64.EFI");
  AppendEnd(Path);
}

// PCI root 0 and the bridge at Device, function 0.
void AppendPciPart(Bytes& Path, uint8_t Device) {
  Append(Path, {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00});
  Append(Path, {0x01, 0x01, 0x06, 0x00, 0x00, Device});
}

// PCI root, two bridges, a SATA port, a GPT partition and the loader's file path.
Bytes DiskBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x1C);
  Append(Path, {0x01, 0x01, 0x06, 0x00, 0x00, 0x00});
  Append(Path, {0x03, 0x12, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  AppendGptLoader(Path);
  return Path;
}

// PCI root, a bridge, a SAS drive (a messaging vendor node, printed as SAS(...) with
// shortcuts), a GPT partition and the loader's file path.
Bytes SasBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x03);
  Append(Path,
         {0x03, 0x0A, 0x2C, 0x00, 0xB4, 0xDD, 0x87, 0xD4, 0x8B, 0x00, 0xD9, 0x11, 0xAF, 0xDC, 0x00,
          0x10, 0x83, 0xFF, 0xCA, 0x4D, 0x00, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0xC5,
          0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  AppendGptLoader(Path);
  return Path;
}

void AppendZeroFilled(Bytes& Path, std::initializer_list<uint8_t> Start, size_t Length) {
  Bytes Node(Start);
  Node.resize(Length, 0);
  Path.insert(Path.end(), Node.begin(), Node.end());
}

// PCI root and the bridge of device Device.
void AppendMac(Bytes& Path) {
  Bytes Mac = {0x03, 0x0B, 0x25, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  Mac.resize(36, 0);
  Mac.push_back(0x01);
  Path.insert(Path.end(), Mac.begin(), Mac.end());
}

void AppendUri(Bytes& Path, const std::string& Uri) {
  Append(Path, {0x03, 0x18, static_cast<uint8_t>(4 + Uri.size()), 0x00});
  Path.insert(Path.end(), Uri.begin(), Uri.end());
}

// PCI root and bridge, a MAC address, IPv4 by DHCP and the boot file's URI.
Bytes NetworkBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x03);
  AppendMac(Path);
  AppendZeroFilled(Path, {0x03, 0x0C, 0x1B, 0x00}, 27);
  AppendUri(Path, "http://192.168.1.1/boot/bootx64.efi");
  AppendEnd(Path);
  return Path;
}

// PCI root and bridge, a MAC address, IPv6 by stateful configuration with prefix and gateway,
// a DNS server and the boot file's URI: an HTTP boot over IPv6.
Bytes Http6BootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x03);
  AppendMac(Path);
  Bytes Ipv6 = {0x03, 0x0D, 0x3C, 0x00};
  Ipv6.resize(40, 0);
  Append(Ipv6, {0x06, 0x00, 0x02, 0x40, 0xFE, 0x80});
  Ipv6.resize(59, 0);
  Ipv6.push_back(0x01);
  Path.insert(Path.end(), Ipv6.begin(), Ipv6.end());
  Bytes Dns = {0x03, 0x1F, 0x15, 0x00, 0x01, 0x20, 0x01, 0x0D, 0xB8};
  Dns.resize(20, 0);
  Dns.push_back(0x53);
  Path.insert(Path.end(), Dns.begin(), Dns.end());
  AppendUri(Path, "http://[2001:db8::1]/boot/bootx64.efi");
  AppendEnd(Path);
  return Path;
}

// PCI root and bridge, a Wi-Fi network, IPv4 by DHCP and the boot file's URI.
Bytes WiFiBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x14);
  AppendZeroFilled(Path, {0x03, 0x1C, 0x24, 0x00, 'H', 'o', 'm', 'e', 'N', 'e', 't'}, 36);
  AppendZeroFilled(Path, {0x03, 0x0C, 0x1B, 0x00}, 27);
  AppendUri(Path, "http://10.0.0.1/boot.efi");
  AppendEnd(Path);
  return Path;
}

// PCI root and bridge, an NVMe namespace, a GPT partition and the loader's file path.
Bytes NvmeBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x06);
  Append(Path, {0x03, 0x17, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC1, 0x3E, 0xB0, 0x71, 0x5B, 0x38,
                0x25, 0x00});
  AppendGptLoader(Path);
  return Path;
}

// A USB stick: PCI root and the xHCI controller, a hub port, the device by its serial
// number, and a second instance naming it by class.
Bytes UsbBootPath() {
  Bytes Path;
  AppendPciPart(Path, 0x14);
  Append(Path, {0x03, 0x05, 0x06, 0x00, 0x03, 0x00});
  const char16_t* Serial = u"4C530001230410112384";
  Append(Path, {0x03, 0x10, 0x32, 0x00, 0x00, 0x00, 0x81, 0x07, 0x67, 0x55});
  for (const char16_t* Character = Serial; *Character != 0; ++Character) {
    Path.push_back(static_cast<uint8_t>(*Character));
    Path.push_back(0);
  }
  Append(Path, {0x7F, 0x01, 0x04, 0x00});
  Append(Path, {0x03, 0x0F, 0x0B, 0x00, 0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50});
  AppendEnd(Path);
  return Path;
}

// A node kind no printer row claims, so its text stays the same as node families are added:
// HardwarePath(0x80,XXXX) with two data bytes that vary by position.
Bytes SyntheticPath(size_t Nodes) {
  Bytes Path;
  for (size_t Index = 0; Index < Nodes; ++Index) {
    Append(Path,
           {0x01, 0x80, 0x06, 0x00, static_cast<uint8_t>(Index >> 8), static_cast<uint8_t>(Index)});
  }
  AppendEnd(Path);
  return Path;
}

// Pool allocations and bytes per conversion, and nodes per second.
void ReportPool(benchmark::State& State, const hostpool::HostPoolCounts& Before, size_t Nodes) {
  const hostpool::HostPoolCounts After = hostpool::Counts();
  State.counters["allocs"] =
      benchmark::Counter(static_cast<double>(After.Allocations - Before.Allocations),
                         benchmark::Counter::kAvgIterations);
  State.counters["pool_bytes"] =
      benchmark::Counter(static_cast<double>(After.BytesAllocated - Before.BytesAllocated),
                         benchmark::Counter::kAvgIterations);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Nodes));
}

void ToText(benchmark::State& State, const Bytes& Path, size_t Nodes, bool AllowShortcuts = false) {
  hostpool::InstallHostPool();
  const hostpool::HostPoolCounts Before = hostpool::Counts();
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    devpath::Converted<std::u16string> Text = devpath::PathToWideText(Path, false, AllowShortcuts);
    benchmark::DoNotOptimize(Text.Value.data());
  }
  ReportPool(State, Before, Nodes);
}

void FromText(benchmark::State& State, const Bytes& Path, size_t Nodes,
              bool AllowShortcuts = false) {
  const std::u16string Text = devpath::PathToWideText(Path, false, AllowShortcuts).Value;
  const hostpool::HostPoolCounts Before = hostpool::Counts();
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    devpath::Converted<Bytes> Parsed = devpath::PathFromWideText(Text);
    benchmark::DoNotOptimize(Parsed.Value.data());
  }
  ReportPool(State, Before, Nodes);
}

void BM_DiskBootPathToText(benchmark::State& State) { ToText(State, DiskBootPath(), 6); }
void BM_DiskBootPathFromText(benchmark::State& State) { FromText(State, DiskBootPath(), 6); }
void BM_NetworkBootPathToText(benchmark::State& State) { ToText(State, NetworkBootPath(), 5); }
void BM_NetworkBootPathFromText(benchmark::State& State) { FromText(State, NetworkBootPath(), 5); }
void BM_SasBootPathToText(benchmark::State& State) { ToText(State, SasBootPath(), 5, true); }
void BM_SasBootPathFromText(benchmark::State& State) { FromText(State, SasBootPath(), 5, true); }
void BM_Http6BootPathToText(benchmark::State& State) { ToText(State, Http6BootPath(), 6); }
void BM_Http6BootPathFromText(benchmark::State& State) { FromText(State, Http6BootPath(), 6); }
void BM_WiFiBootPathToText(benchmark::State& State) { ToText(State, WiFiBootPath(), 5); }
void BM_WiFiBootPathFromText(benchmark::State& State) { FromText(State, WiFiBootPath(), 5); }
BENCHMARK(BM_DiskBootPathToText);
BENCHMARK(BM_DiskBootPathFromText);
BENCHMARK(BM_NetworkBootPathToText);
BENCHMARK(BM_NetworkBootPathFromText);
void BM_NvmeBootPathToText(benchmark::State& State) { ToText(State, NvmeBootPath(), 5); }
void BM_NvmeBootPathFromText(benchmark::State& State) { FromText(State, NvmeBootPath(), 5); }
void BM_UsbBootPathToText(benchmark::State& State) { ToText(State, UsbBootPath(), 6); }
void BM_UsbBootPathFromText(benchmark::State& State) { FromText(State, UsbBootPath(), 6); }
BENCHMARK(BM_NvmeBootPathToText);
BENCHMARK(BM_NvmeBootPathFromText);
BENCHMARK(BM_UsbBootPathToText);
BENCHMARK(BM_UsbBootPathFromText);
BENCHMARK(BM_SasBootPathToText);
BENCHMARK(BM_SasBootPathFromText);
BENCHMARK(BM_Http6BootPathToText);
BENCHMARK(BM_Http6BootPathFromText);
BENCHMARK(BM_WiFiBootPathToText);
BENCHMARK(BM_WiFiBootPathFromText);

void BM_SyntheticToText(benchmark::State& State) {
  const auto Nodes = static_cast<size_t>(State.range(0));
  ToText(State, SyntheticPath(Nodes), Nodes);
}
// The same conversion into a result the caller keeps from one path to the next, as a caller
// converting many paths would: its text's storage is reused.
void BM_SyntheticToKeptText(benchmark::State& State) {
  const auto Nodes = static_cast<size_t>(State.range(0));
  const Bytes Path = SyntheticPath(Nodes);
  hostpool::InstallHostPool();
  devpath::Converted<std::u16string> Text;
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    devpath::PathToWideText(Path, false, false, Text);
    benchmark::DoNotOptimize(Text.Value.data());
    benchmark::ClobberMemory();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Nodes));
}
BENCHMARK(BM_SyntheticToKeptText)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
// The walker alone, into a text buffer that keeps its room from one conversion to the next:
// what the path costs without the allocation of its text and the copy into a std::u16string.
void BM_SyntheticWalkerToText(benchmark::State& State) {
  const auto Nodes = static_cast<size_t>(State.range(0));
  const Bytes Path = SyntheticPath(Nodes);
  hostpool::InstallHostPool();
  TextOutputBuffer Text = {};
  DevicePathFault Fault = {};
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    Text.Length = 0;
    DevicePathToText(Path.data(), Path.size(), false, false, &Text, &Fault);
    benchmark::DoNotOptimize(Text.Text);
    benchmark::ClobberMemory();
  }
  ReleasePool(Text.Text);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Nodes));
}
BENCHMARK(BM_SyntheticWalkerToText)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_SyntheticFromText(benchmark::State& State) {
  const auto Nodes = static_cast<size_t>(State.range(0));
  FromText(State, SyntheticPath(Nodes), Nodes);
}
BENCHMARK(BM_SyntheticToText)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SyntheticFromText)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

#if SMMPOSTCODE_BENCH_FMT
// The floor: the same text of the same fields, formatted by {fmt}'s compiled format_to into a
// buffer allocated once, with no node walk, no table lookup and no growth (narrow text: {fmt}
// formats no UTF-16).
void BM_SyntheticFmtFloor(benchmark::State& State) {
  const auto Nodes = static_cast<size_t>(State.range(0));
  const Bytes Path = SyntheticPath(Nodes);
  std::vector<char> Buffer(Nodes * 24 + 1);
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    char* Out = Buffer.data();
    for (size_t Index = 0; Index < Nodes; ++Index) {
      const uint8_t* Node = Path.data() + Index * 6;
      Out = fmt::format_to(Out, FMT_COMPILE("{}HardwarePath(0x{:X},{:02X}{:02X})"),
                           Index == 0 ? "" : "/", Node[1], Node[4], Node[5]);
    }
    *Out = 0;
    benchmark::DoNotOptimize(Buffer.data());
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Nodes));
}
BENCHMARK(BM_SyntheticFmtFloor)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
#endif

// ---- Single nodes, each printed exactly as its printer prints it into a text buffer that
// already has room, against one compiled {fmt} format_to of the same text.

uint32_t Read32(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 |
                               static_cast<uint32_t>(Bytes[3]) << 24);
}
uint16_t Read16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }
uint64_t Read64(const uint8_t* Bytes) {
  return Read32(Bytes) | static_cast<uint64_t>(Read32(Bytes + 4)) << 32;
}

struct NodeRow {
  const char* Name;
  Bytes Node;
  DeviceNodeToText Printer;
  char* (*Floor)(char* Out, const uint8_t* Node);
  bool AllowShortcuts = false;
};

// A node of Type and SubType whose Length counts its header and the payload.
Bytes NodeOf(uint8_t Type, uint8_t SubType, const Bytes& Payload) {
  Bytes Node = {Type, SubType, static_cast<uint8_t>(4 + Payload.size()),
                static_cast<uint8_t>((4 + Payload.size()) >> 8)};
  Node.insert(Node.end(), Payload.begin(), Payload.end());
  return Node;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes& Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

Bytes Zeros(size_t Count) { return Bytes(Count, 0); }

Bytes WideBytes(const char16_t* Text) {
  Bytes Wide;
  AppendWide(Wide, Text);
  return Wide;
}

Bytes NarrowBytes(const char* Text, bool Terminated) {
  Bytes Narrow(Text, Text + std::char_traits<char>::length(Text));
  if (Terminated) {
    Narrow.push_back(0);
  }
  return Narrow;
}

const Bytes SampleGuid = {0x4E, 0x3D, 0x2C, 0x1B, 0x60, 0x5F, 0x7B, 0x4A,
                          0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3};
// The SAS vendor GUID, d487ddb4-008b-11d9-afdc-001083ffca4d.
const Bytes SasGuid = {0xB4, 0xDD, 0x87, 0xD4, 0x8B, 0x00, 0xD9, 0x11,
                       0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D};
const Bytes SampleWwn = {0x10, 0x00, 0x00, 0x00, 0xC9, 0x12, 0x34, 0x56};
const Bytes LinkLocal1 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const Bytes Global1 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

#if SMMPOSTCODE_BENCH_FMT
using Byte = unsigned;  // {fmt} prints an unsigned, never a character

uint64_t ReadBig64(const uint8_t* Bytes) {
  uint64_t Value = 0;
  for (int Index = 0; Index < 8; ++Index) {
    Value = Value << 8 | Bytes[Index];
  }
  return Value;
}

char* FmtGuid(char* Out, const uint8_t* G) {
  return fmt::format_to(
      Out, FMT_COMPILE("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}"),
      Read32(G), Read16(G + 4), Read16(G + 6), Byte{G[8]}, Byte{G[9]}, Byte{G[10]}, Byte{G[11]},
      Byte{G[12]}, Byte{G[13]}, Byte{G[14]}, Byte{G[15]});
}
char* FmtIpv6Address(char* Out, const uint8_t* A) {
  return fmt::format_to(
      Out,
      FMT_COMPILE("{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}"
                  ":{:02X}{:02X}:{:02X}{:02X}:{:02X}{:02X}"),
      Byte{A[0]}, Byte{A[1]}, Byte{A[2]}, Byte{A[3]}, Byte{A[4]}, Byte{A[5]}, Byte{A[6]},
      Byte{A[7]}, Byte{A[8]}, Byte{A[9]}, Byte{A[10]}, Byte{A[11]}, Byte{A[12]}, Byte{A[13]},
      Byte{A[14]}, Byte{A[15]});
}
// Text {fmt} cannot format (UTF-16, or narrow text up to a zero) copied as plainly as it can be.
char* CopyWide(char* Out, const uint8_t* Wide, size_t Count) {
  for (size_t Index = 0; Index < Count; ++Index) {
    *Out++ = static_cast<char>(Wide[2 * Index]);
  }
  return Out;
}
fmt::string_view NarrowUpTo(const uint8_t* Text, size_t Most) {
  size_t Length = 0;
  while (Length < Most && Text[Length] != 0) {
    ++Length;
  }
  return {reinterpret_cast<const char*>(Text), Length};
}
char EisaLetter(uint32_t Id, int Shift) { return static_cast<char>(((Id >> Shift) & 0x1F) + 0x40); }

char* FmtPciRoot(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("PciRoot(0x{:X})"), Read32(N + 8));
}
char* FmtPci(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Pci(0x{:X},0x{:X})"), Byte{N[5]}, Byte{N[4]});
}
char* FmtPcCard(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("PcCard(0x{:X})"), Byte{N[4]});
}
char* FmtMemoryMapped(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("MemoryMapped(0x{:X},0x{:X},0x{:X})"), Read32(N + 4),
                        Read64(N + 8), Read64(N + 16));
}
char* FmtVenHw(char* Out, const uint8_t* N) {
  Out = FmtGuid(fmt::format_to(Out, FMT_COMPILE("VenHw(")), N + 4);
  return fmt::format_to(Out, FMT_COMPILE(",{:02X}{:02X}{:02X}{:02X})"), Byte{N[20]}, Byte{N[21]},
                        Byte{N[22]}, Byte{N[23]});
}
char* FmtCtrl(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Ctrl(0x{:X})"), Read32(N + 4));
}
char* FmtBmc(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("BMC(0x{:X},0x{:X})"), Byte{N[4]}, Read64(N + 5));
}
char* FmtAcpiExp(char* Out, const uint8_t* N) {
  const uint32_t Hid = Read32(N + 4);
  const uint32_t Cid = Read32(N + 12);
  return fmt::format_to(Out, FMT_COMPILE("AcpiExp({}{}{}{:04X},{}{}{}{:04X},{})"),
                        EisaLetter(Hid, 10), EisaLetter(Hid, 5), EisaLetter(Hid, 0), Hid >> 16,
                        EisaLetter(Cid, 10), EisaLetter(Cid, 5), EisaLetter(Cid, 0), Cid >> 16,
                        NarrowUpTo(N + 17, 64));
}
char* FmtAcpiAdr(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("AcpiAdr(0x{:X},0x{:X})"), Read32(N + 4), Read32(N + 8));
}
char* FmtAta(char* Out, const uint8_t* N) {
  const fmt::string_view Channel = N[4] == 1 ? "Secondary" : "Primary";
  const fmt::string_view Drive = N[5] == 1 ? "Slave" : "Master";
  return fmt::format_to(Out, FMT_COMPILE("Ata({},{},0x{:X})"), Channel, Drive, Read16(N + 6));
}
char* FmtScsi(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Scsi(0x{:X},0x{:X})"), Read16(N + 4), Read16(N + 6));
}
char* FmtFibre(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Fibre(0x{:X},0x{:X})"), Read64(N + 8), Read64(N + 16));
}
char* FmtFibreEx(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("FibreEx(0x{:016X},0x{:016X})"), ReadBig64(N + 8),
                        ReadBig64(N + 16));
}
char* FmtSasEx(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("SasEx(0x{:016X},0x{:016X},0x{:X},NoTopology,0,0,0)"),
                        ReadBig64(N + 4), ReadBig64(N + 12), Read16(N + 22));
}
char* FmtNvme(char* Out, const uint8_t* N) {
  return fmt::format_to(
      Out, FMT_COMPILE("NVMe(0x{:X},{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X})"),
      Read32(N + 4), Byte{N[15]}, Byte{N[14]}, Byte{N[13]}, Byte{N[12]}, Byte{N[11]}, Byte{N[10]},
      Byte{N[9]}, Byte{N[8]});
}
char* FmtUfs(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("UFS(0x{:X},0x{:X})"), Byte{N[4]}, Byte{N[5]});
}
char* FmtSd(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("SD(0x{:X})"), Byte{N[4]});
}
char* FmtEmmc(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("eMMC(0x{:X})"), Byte{N[4]});
}
char* FmtI1394(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("I1394({:016X})"), Read64(N + 8));
}
char* FmtUsb(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("USB(0x{:X},0x{:X})"), Byte{N[4]}, Byte{N[5]});
}
char* FmtUsbWwid(char* Out, const uint8_t* N) {
  Out = fmt::format_to(Out, FMT_COMPILE("UsbWwid(0x{:X},0x{:X},0x{:X},\""), Read16(N + 6),
                       Read16(N + 8), Read16(N + 4));
  Out = CopyWide(Out, N + 10, (Read16(N + 2) - 10) / 2);
  return fmt::format_to(Out, FMT_COMPILE("\")"));
}
char* FmtUnit(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Unit(0x{:X})"), Byte{N[4]});
}
char* FmtUsbClass(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("UsbMassStorage(0x{:X},0x{:X},0x{:X},0x{:X})"),
                        Read16(N + 4), Read16(N + 6), Byte{N[9]}, Byte{N[10]});
}
char* FmtSata(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Sata(0x{:X},0x{:X},0x{:X})"), Read16(N + 4),
                        Read16(N + 6), Read16(N + 8));
}
char* FmtI2o(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("I2O(0x{:X})"), Read32(N + 4));
}
char* FmtMac(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("MAC({:02X}{:02X}{:02X}{:02X}{:02X}{:02X},0x{:X})"),
                        Byte{N[4]}, Byte{N[5]}, Byte{N[6]}, Byte{N[7]}, Byte{N[8]}, Byte{N[9]},
                        Byte{N[36]});
}
// The protocol and origin names are chosen from the node at run time, as the printer does.
char* FmtIpv4(char* Out, const uint8_t* N) {
  const uint16_t Protocol = Read16(N + 16);
  const fmt::string_view Name = Protocol == 6 ? "TCP" : Protocol == 17 ? "UDP" : "?";
  const fmt::string_view Origin = N[18] != 0 ? "Static" : "DHCP";
  return fmt::format_to(Out,
                        FMT_COMPILE("IPv4({}.{}.{}.{},{},{},{}.{}.{}.{},{}.{}.{}.{},{}.{}.{}.{})"),
                        Byte{N[8]}, Byte{N[9]}, Byte{N[10]}, Byte{N[11]}, Name, Origin, Byte{N[4]},
                        Byte{N[5]}, Byte{N[6]}, Byte{N[7]}, Byte{N[19]}, Byte{N[20]}, Byte{N[21]},
                        Byte{N[22]}, Byte{N[23]}, Byte{N[24]}, Byte{N[25]}, Byte{N[26]});
}
char* FmtIpv6(char* Out, const uint8_t* N) {
  static constexpr fmt::string_view Origins[] = {"Static", "StatelessAutoConfigure",
                                                 "StatefulAutoConfigure"};
  const uint16_t Protocol = Read16(N + 40);
  const fmt::string_view Name = Protocol == 6 ? "TCP" : Protocol == 17 ? "UDP" : "?";
  Out = FmtIpv6Address(fmt::format_to(Out, FMT_COMPILE("IPv6(")), N + 20);
  Out = fmt::format_to(Out, FMT_COMPILE(",{},{},"), Name, Origins[N[42] < 2 ? N[42] : 2]);
  Out = FmtIpv6Address(Out, N + 4);
  Out = FmtIpv6Address(fmt::format_to(Out, FMT_COMPILE(",0x{:X},"), Byte{N[43]}), N + 44);
  return fmt::format_to(Out, FMT_COMPILE(")"));
}
char* FmtInfiniband(char* Out, const uint8_t* N) {
  Out = FmtGuid(fmt::format_to(Out, FMT_COMPILE("Infiniband(0x{:X},"), Read32(N + 4)), N + 8);
  return fmt::format_to(Out, FMT_COMPILE(",0x{:X},0x{:X},0x{:X})"), Read64(N + 24), Read64(N + 32),
                        Read64(N + 40));
}
char* FmtUart(char* Out, const uint8_t* N) {
  static constexpr fmt::string_view StopBits[] = {"D", "1", "1.5", "2"};
  const char Parity = N[17] < 6 ? "DNEOMS"[N[17]] : 'x';
  return fmt::format_to(Out, FMT_COMPILE("Uart({},{},{},{})"), Read64(N + 8), Byte{N[16]}, Parity,
                        N[18] < 4 ? StopBits[N[18]] : "x");
}
char* FmtVenMsg(char* Out, const uint8_t* N) {
  Out = FmtGuid(fmt::format_to(Out, FMT_COMPILE("VenMsg(")), N + 4);
  return fmt::format_to(Out, FMT_COMPILE(",{:02X}{:02X})"), Byte{N[20]}, Byte{N[21]});
}
char* FmtSas(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("SAS(0x{:X},0x{:X},0x{:X},SAS,Internal,Direct,0,0x{:X})"),
                        Read64(N + 24), Read64(N + 32), Read16(N + 42), Read32(N + 20));
}
char* FmtIscsi(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("iSCSI({},0x{:X},0x{:016X},None,None,None,TCP)"),
                        NarrowUpTo(N + 18, 256), Read16(N + 16), ReadBig64(N + 8));
}
char* FmtVlan(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Vlan({})"), Read16(N + 4));
}
char* FmtDns(char* Out, const uint8_t* N) {
  Out = FmtIpv6Address(fmt::format_to(Out, FMT_COMPILE("Dns(")), N + 5);
  return fmt::format_to(Out, FMT_COMPILE(")"));
}
char* FmtUri(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Uri({})"), NarrowUpTo(N + 4, Read16(N + 2) - 4));
}
char* FmtBluetooth(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Bluetooth({:02X}{:02X}{:02X}{:02X}{:02X}{:02X})"),
                        Byte{N[4]}, Byte{N[5]}, Byte{N[6]}, Byte{N[7]}, Byte{N[8]}, Byte{N[9]});
}
char* FmtWiFi(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Wi-Fi({})"), NarrowUpTo(N + 4, 32));
}
char* FmtBluetoothLe(char* Out, const uint8_t* N) {
  return fmt::format_to(
      Out, FMT_COMPILE("BluetoothLE({:02X}{:02X}{:02X}{:02X}{:02X}{:02X},0x{:02X})"), Byte{N[4]},
      Byte{N[5]}, Byte{N[6]}, Byte{N[7]}, Byte{N[8]}, Byte{N[9]}, Byte{N[10]});
}
char* FmtHardDriveGpt(char* Out, const uint8_t* N) {
  const uint8_t* G = N + 24;
  return fmt::format_to(Out,
                        FMT_COMPILE("HD({},GPT,{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}"
                                    "{:02X}{:02X}{:02X},0x{:X},0x{:X})"),
                        Read32(N + 4), Read32(G), Read16(G + 4), Read16(G + 6), Byte{G[8]},
                        Byte{G[9]}, Byte{G[10]}, Byte{G[11]}, Byte{G[12]}, Byte{G[13]}, Byte{G[14]},
                        Byte{G[15]}, Read64(N + 8), Read64(N + 16));
}
char* FmtCdrom(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("CDROM(0x{:X},0x{:X},0x{:X})"), Read32(N + 4),
                        Read64(N + 8), Read64(N + 16));
}
char* FmtVenMedia(char* Out, const uint8_t* N) {
  return fmt::format_to(FmtGuid(fmt::format_to(Out, FMT_COMPILE("VenMedia(")), N + 4),
                        FMT_COMPILE(")"));
}
char* FmtMedia(char* Out, const uint8_t* N) {
  return fmt::format_to(FmtGuid(fmt::format_to(Out, FMT_COMPILE("Media(")), N + 4),
                        FMT_COMPILE(")"));
}
char* FmtFilePath(char* Out, const uint8_t* N) {
  return CopyWide(Out, N + 4, (Read16(N + 2) - 4) / 2 - 1);
}
char* FmtFv(char* Out, const uint8_t* N) {
  return fmt::format_to(FmtGuid(fmt::format_to(Out, FMT_COMPILE("Fv(")), N + 4), FMT_COMPILE(")"));
}
char* FmtFvFile(char* Out, const uint8_t* N) {
  return fmt::format_to(FmtGuid(fmt::format_to(Out, FMT_COMPILE("FvFile(")), N + 4),
                        FMT_COMPILE(")"));
}
char* FmtOffset(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("Offset(0x{:X},0x{:X})"), Read64(N + 8), Read64(N + 16));
}
char* FmtRamDisk(char* Out, const uint8_t* N) {
  Out = fmt::format_to(Out, FMT_COMPILE("RamDisk(0x{:X},0x{:X},{},"), Read64(N + 4), Read64(N + 12),
                       Read16(N + 36));
  return fmt::format_to(FmtGuid(Out, N + 20), FMT_COMPILE(")"));
}
char* FmtBbs(char* Out, const uint8_t* N) {
  static constexpr fmt::string_view Kinds[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  return fmt::format_to(Out, FMT_COMPILE("BBS({},{},0x{:X})"), Kinds[Read16(N + 4) - 1],
                        NarrowUpTo(N + 8, Read16(N + 2) - 8), Read16(N + 6));
}
char* FmtEndInstance(char* Out, const uint8_t* /*N*/) {
  return fmt::format_to(Out, FMT_COMPILE(","));
}
char* FmtHardwarePath(char* Out, const uint8_t* N) {
  return fmt::format_to(Out, FMT_COMPILE("HardwarePath(0x{:X},{:02X}{:02X})"), Byte{N[1]},
                        Byte{N[4]}, Byte{N[5]});
}
#define FLOOR(Name) Fmt##Name
#else
char* NoFloor(char* Out, const uint8_t* /*Node*/) { return Out; }
#define FLOOR(Name) NoFloor
#endif

Bytes MacNode() {
  Bytes Node;
  AppendMac(Node);
  return Node;
}

Bytes GptNode() {
  Bytes Loader;
  AppendGptLoader(Loader);
  return Bytes(Loader.begin(), Loader.begin() + 42);
}

// The USB WWID node of the USB boot path: its 20-character serial number.
Bytes UsbWwidNode() {
  Bytes Path = UsbBootPath();
  return Bytes(Path.begin() + 24, Path.begin() + 24 + 0x32);
}

// One row per row of the printer table (the vendor printer twice: a plain GUID, and SAS by its
// shortcut), and the generic form; each node is typical of its kind.
const std::vector<NodeRow>& NodeRows() {
  static const std::vector<NodeRow> Rows = {
      {"PciRoot", NodeOf(0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00}), AcpiToText,
       FLOOR(PciRoot)},
      {"Pci", NodeOf(0x01, 0x01, {0x02, 0x1F}), PciToText, FLOOR(Pci)},
      {"PcCard", NodeOf(0x01, 0x02, {0x03}), PcCardToText, FLOOR(PcCard)},
      {"MemoryMapped", NodeOf(0x01, 0x03, {0x0B, 0, 0,    0,    0x00, 0x00, 0xD0, 0xFE, 0, 0,
                                           0,    0, 0xFF, 0x03, 0xD0, 0xFE, 0,    0,    0, 0}),
       MemoryMappedToText, FLOOR(MemoryMapped)},
      {"VenHw", NodeOf(0x01, 0x04, Concat({SampleGuid, {0xDE, 0xAD, 0xBE, 0xEF}})),
       VendorNodeToText, FLOOR(VenHw)},
      {"Ctrl", NodeOf(0x01, 0x05, {0x01, 0, 0, 0}), ControllerToText, FLOOR(Ctrl)},
      {"BMC", NodeOf(0x01, 0x06, {0x01, 0xA2, 0x0C, 0, 0, 0, 0, 0, 0}), BmcToText, FLOOR(Bmc)},
      {"AcpiExp",
       NodeOf(0x02, 0x02,
              Concat({{0xD0, 0x41, 0x08, 0x0A, 0, 0, 0, 0, 0xD0, 0x41, 0x03, 0x0A, 0},
                      NarrowBytes("UID00", true),
                      {0}})),
       AcpiExToText, FLOOR(AcpiExp)},
      {"AcpiAdr", NodeOf(0x02, 0x03, {0x00, 0x01, 0x01, 0x80, 0x00, 0x02, 0x01, 0x80}),
       AcpiAdrToText, FLOOR(AcpiAdr)},
      {"Ata", NodeOf(0x03, 0x01, {0x01, 0x00, 0x00, 0x00}), AtapiToText, FLOOR(Ata)},
      {"Scsi", NodeOf(0x03, 0x02, {0x02, 0x00, 0x00, 0x00}), ScsiToText, FLOOR(Scsi)},
      {"Fibre", NodeOf(0x03, 0x03, Concat({Zeros(4), SampleWwn, {1, 0, 0, 0, 0, 0, 0, 0}})),
       FibreToText, FLOOR(Fibre)},
      {"FibreEx", NodeOf(0x03, 0x15, Concat({Zeros(4), SampleWwn, {0, 0, 0, 0, 0, 0, 0, 1}})),
       FibreExToText, FLOOR(FibreEx)},
      {"SasEx",
       NodeOf(
           0x03, 0x16,
           Concat({{0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, 0xD4}, Zeros(7), {1, 0, 0, 0, 0}})),
       SasExToText, FLOOR(SasEx)},
      {"NVMe",
       NodeOf(0x03, 0x17, {0x01, 0x00, 0x00, 0x00, 0xC1, 0x3E, 0xB0, 0x71, 0x5B, 0x38, 0x25, 0x00}),
       NvmeNamespaceToText, FLOOR(Nvme)},
      {"UFS", NodeOf(0x03, 0x19, {0x00, 0x01}), UfsToText, FLOOR(Ufs)},
      {"SD", NodeOf(0x03, 0x1A, {0x00}), SdToText, FLOOR(Sd)},
      {"eMMC", NodeOf(0x03, 0x1D, {0x00}), EmmcToText, FLOOR(Emmc)},
      {"I1394", NodeOf(0x03, 0x04, Concat({Zeros(4), SampleWwn})), I1394ToText, FLOOR(I1394)},
      {"USB", NodeOf(0x03, 0x05, {0x03, 0x00}), UsbToText, FLOOR(Usb)},
      {"UsbWwid", UsbWwidNode(), UsbWwidToText, FLOOR(UsbWwid)},
      {"Unit", NodeOf(0x03, 0x11, {0x00}), LogicalUnitToText, FLOOR(Unit)},
      {"UsbClass", NodeOf(0x03, 0x0F, {0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50}), UsbClassToText,
       FLOOR(UsbClass)},
      {"Sata", NodeOf(0x03, 0x12, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}), SataToText, FLOOR(Sata)},
      {"I2O", NodeOf(0x03, 0x06, {0x01, 0, 0, 0}), I2oToText, FLOOR(I2o)},
      {"MAC", MacNode(), MacAddressToText, FLOOR(Mac)},
      {"Ipv4Full",
       {0x03, 0x0C, 0x1B, 0x00, 0xC0, 0xA8, 0x01, 0x0A, 0xC0, 0xA8, 0x01, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x06, 0x00, 0x01, 0xC0, 0xA8, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x00},
       Ipv4ToText,
       FLOOR(Ipv4)},
      {"Ipv6Full",
       NodeOf(0x03, 0x0D,
              Concat({LinkLocal1, Global1, Zeros(4), {0x06, 0x00, 0x00, 0x40}, LinkLocal1})),
       Ipv6ToText, FLOOR(Ipv6)},
      {"Infiniband",
       NodeOf(0x03, 0x09,
              Concat({{0x01, 0, 0, 0},
                      SampleGuid,
                      SampleWwn,
                      {0x20, 0, 0, 0, 0, 0, 0, 0},
                      {0x30, 0, 0, 0, 0, 0, 0, 0}})),
       InfinibandToText, FLOOR(Infiniband)},
      {"Uart",
       {0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x08, 0x01, 0x01},
       UartToText,
       FLOOR(Uart)},
      {"VenMsg", NodeOf(0x03, 0x0A, Concat({SampleGuid, {0x01, 0x02}})), VendorNodeToText,
       FLOOR(VenMsg)},
      {"SAS",
       NodeOf(0x03, 0x0A,
              Concat({SasGuid,
                      Zeros(4),
                      {0xD4, 0xC3, 0xB2, 0xA1, 0x00, 0xC5, 0x00, 0x50},
                      Zeros(8),
                      {0x01, 0x00, 0x00, 0x00}})),
       VendorNodeToText, FLOOR(Sas), true},
      {"iSCSI",
       NodeOf(0x03, 0x13,
              Concat({{0x00, 0x00, 0x00, 0x08},
                      {0, 0, 0, 0, 0, 0, 0, 1},
                      {0x01, 0x00},
                      NarrowBytes("iqn.2001-04.com.example:disk1", true)})),
       IscsiToText, FLOOR(Iscsi)},
      {"Vlan", NodeOf(0x03, 0x14, {0x64, 0x00}), VlanToText, FLOOR(Vlan)},
      {"Dns", NodeOf(0x03, 0x1F, Concat({{0x01}, {0x20, 0x01, 0x0D, 0xB8}, Zeros(11), {0x53}})),
       DnsToText, FLOOR(Dns)},
      {"Uri", NodeOf(0x03, 0x18, NarrowBytes("http://192.168.1.1/boot/bootx64.efi", false)),
       UriToText, FLOOR(Uri)},
      {"Bluetooth", NodeOf(0x03, 0x1B, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}), BluetoothToText,
       FLOOR(Bluetooth)},
      {"Wi-Fi", NodeOf(0x03, 0x1C, Concat({NarrowBytes("HomeNet", false), Zeros(25)})), WiFiToText,
       FLOOR(WiFi)},
      {"BluetoothLE", NodeOf(0x03, 0x1E, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0x01}),
       BluetoothLeToText, FLOOR(BluetoothLe)},
      {"HdGpt", GptNode(), HardDriveToText, FLOOR(HardDriveGpt)},
      {"CDROM",
       NodeOf(0x04, 0x02, Concat({Zeros(4), {0, 1, 0, 0, 0, 0, 0, 0}, {0, 8, 0, 0, 0, 0, 0, 0}})),
       CdromToText, FLOOR(Cdrom)},
      {"VenMedia", NodeOf(0x04, 0x03, SampleGuid), VendorNodeToText, FLOOR(VenMedia)},
      {"Media", NodeOf(0x04, 0x05, SampleGuid), MediaProtocolToText, FLOOR(Media)},
      {"FilePath", NodeOf(0x04, 0x04, WideBytes(u"\\EFI\\BOOT\\BOOTX64.EFI")), FilePathToText,
       FLOOR(FilePath)},
      {"Fv", NodeOf(0x04, 0x07, SampleGuid), FvToText, FLOOR(Fv)},
      {"FvFile", NodeOf(0x04, 0x06, SampleGuid), FvFileToText, FLOOR(FvFile)},
      {"Offset",
       NodeOf(0x04, 0x08,
              Concat({Zeros(4), {0, 0x10, 0, 0, 0, 0, 0, 0}, {0xFF, 0x1F, 0, 0, 0, 0, 0, 0}})),
       RelativeOffsetRangeToText, FLOOR(Offset)},
      {"RamDisk",
       NodeOf(0x04, 0x09,
              Concat({{0, 0, 0, 0x80, 0, 0, 0, 0},
                      {0xFF, 0xFF, 0xFF, 0x8F, 0, 0, 0, 0},
                      SampleGuid,
                      {0x00, 0x00}})),
       RamDiskToText, FLOOR(RamDisk)},
      {"BBS",
       NodeOf(0x05, 0x01, Concat({{0x02, 0x00, 0x00, 0x00}, NarrowBytes("SATA Disk", true)})),
       BbsToText, FLOOR(Bbs)},
      {"EndInstance", NodeOf(0x7F, 0x01, {}), EndInstanceToText, FLOOR(EndInstance)},
      // The node of the synthetic paths, which no row claims: the generic printer.
      {"HardwarePath",
       {0x01, 0x80, 0x06, 0x00, 0x12, 0x34},
       GenericNodeToText,
       FLOOR(HardwarePath)},
  };
  return Rows;
}

// A text buffer with room for any node of the table, so no append grows it.
struct RoomyBuffer {
  TextOutputBuffer Buffer = {};
  RoomyBuffer() {
    hostpool::InstallHostPool();
    Buffer.Capacity = 4096;
    Buffer.Text = static_cast<CHAR16*>(AllocateSmramPool(Buffer.Capacity));
  }
  ~RoomyBuffer() { ReleasePool(Buffer.Text); }
  RoomyBuffer(const RoomyBuffer&) = delete;
  RoomyBuffer& operator=(const RoomyBuffer&) = delete;
  TextOutputBuffer* Empty() {
    Buffer.Length = 0;
    Buffer.Text[0] = 0;
    return &Buffer;
  }
};

std::string OursNodeText(const NodeRow& Row) {
  RoomyBuffer Room;
  TextOutputBuffer* Buffer = Room.Empty();
  Row.Printer(Buffer, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Row.Node.data()), 0,
              Row.AllowShortcuts);
  return std::string(Buffer->Text, Buffer->Text + Buffer->Length);
}

std::string FloorNodeText(const NodeRow& Row) {
  char Text[256];
  char* End = Row.Floor(Text, Row.Node.data());
  return std::string(Text, End);
}

void NodeToText(benchmark::State& State, size_t RowIndex) {
  const NodeRow& Row = NodeRows()[RowIndex];
  RoomyBuffer Room;
  const auto* Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Row.Node.data());
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    TextOutputBuffer* Buffer = Room.Empty();
    benchmark::DoNotOptimize(Node);
    Row.Printer(Buffer, Node, 0, Row.AllowShortcuts);
    benchmark::DoNotOptimize(Buffer->Text);
    benchmark::ClobberMemory();
  }
}

void NodeFmtFloor(benchmark::State& State, size_t RowIndex) {
  const NodeRow& Row = NodeRows()[RowIndex];
  char Text[256];
  const uint8_t* Node = Row.Node.data();
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    benchmark::DoNotOptimize(Node);
    char* End = Row.Floor(Text, Node);
    *End = 0;
    benchmark::DoNotOptimize(Text);
    benchmark::ClobberMemory();
  }
}

// Each node's two texts must be equal before their times are worth comparing.
bool NodeTextsAgree() {
  bool Agree = true;
  for (const NodeRow& Row : NodeRows()) {
    const std::string Ours = OursNodeText(Row);
    if (SMMPOSTCODE_BENCH_FMT && Ours != FloorNodeText(Row)) {
      std::fprintf(stderr, "%s: texts differ: \"%s\" / \"%s\"\n", Row.Name, Ours.c_str(),
                   FloorNodeText(Row).c_str());
      Agree = false;
    }
  }
  return Agree;
}

// Prints, after the table, each node row and each synthetic path to text against its {fmt}
// floor.
class RatioReporter : public RunTimeReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %12s %12s %10s\n", "row", "ours ns", "floor ns", "ours/floor");
    for (const NodeRow& Row : NodeRows()) {
      PrintRatio(std::string("node ") + Row.Name, TimeOf("NodeToText/" + std::string(Row.Name)),
                 TimeOf("NodeFmtFloor/" + std::string(Row.Name)));
    }
    for (const char* Nodes : {"1", "10", "100", "1000", "10000"}) {
      PrintRatio(std::string("path of ") + Nodes,
                 TimeOf("BM_SyntheticToText/" + std::string(Nodes)),
                 TimeOf("BM_SyntheticFmtFloor/" + std::string(Nodes)));
      PrintRatio(std::string("path of ") + Nodes + ", kept",
                 TimeOf("BM_SyntheticToKeptText/" + std::string(Nodes)),
                 TimeOf("BM_SyntheticFmtFloor/" + std::string(Nodes)));
    }
  }

 private:
  static void PrintRatio(const std::string& Name, double Ours, double Floor) {
    if (Ours > 0) {
      std::printf("%-22s %12.1f %12.1f %10.2f\n", Name.c_str(), Ours, Floor,
                  Floor > 0 ? Ours / Floor : 0.0);
    }
  }
};

// One benchmark per node row and side: NodeToText/<row> and NodeFmtFloor/<row>.
void RegisterNodeRows() {
  for (size_t Index = 0; Index < NodeRows().size(); ++Index) {
    const std::string Name = NodeRows()[Index].Name;
    benchmark::RegisterBenchmark(("NodeToText/" + Name).c_str(), NodeToText, Index);
    if (SMMPOSTCODE_BENCH_FMT) {
      benchmark::RegisterBenchmark(("NodeFmtFloor/" + Name).c_str(), NodeFmtFloor, Index);
    }
  }
}

}  // namespace

// SMRAM is resident memory. Without this, glibc hands every large text buffer back to the
// kernel on release and the next conversion times page faults rather than the codec.
int main(int ArgumentCount, char** Arguments) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  RegisterNodeRows();
  benchmark::Initialize(&ArgumentCount, Arguments);
  if (benchmark::ReportUnrecognizedArguments(ArgumentCount, Arguments)) {
    return 1;
  }
  if (!NodeTextsAgree()) {
    return 1;
  }
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
