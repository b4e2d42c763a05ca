// The format engine side by side with glibc snprintf, {fmt} format_to_n and {fmt}'s compiled
// format_to (FMT_COMPILE, the fastest form {fmt} has) on equivalent formats, all in one run;
// after the usual table it prints each row's time ratios.
//   taskset -c 3 build/host/bench/bench_FormatBench --benchmark_repetitions=7 \
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "devicepath/DevicePathCodec.h"
#include "driver/SmmPool.h"
#include "print/Format.h"
#include "tools/HostPool.h"

#include "bench/FmtAvailable.h"
#include "bench/RunTimes.h"
#if SMMPOSTCODE_BENCH_FMT
#include <fmt/compile.h>
#endif

namespace {

// Printed by the GUID rows as 1B2C3D4E-5F60-4A7B-8C9D-AEBFC0D1E2F3: the first three fields as
// whole numbers, then the eight bytes in memory order with a dash after the second.
const EFI_GUID PartitionGuid = {
    0x1B2C3D4E, 0x5F60, 0x4A7B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};
// The signature exists in both widths because the engine's %s is given CHAR16 text, while snprintf
// and {fmt} take char. The two spellings must stay identical or OutputsAgree rejects the run.
const CHAR16 SignatureWide[] = u"GPT";
const char SignatureNarrow[] = "GPT";
const char FortyCharacters[] = "0123456789abcdefghijABCDEFGHIJ0123456789";
// Forty characters and the terminator. The Padded row depends on this length: in a field of 60 it
// leaves exactly 20 leading spaces.
static_assert(sizeof(FortyCharacters) == 41);
// A file-path node's name: a longer %s, the text the codec hands over from inside a node.
const CHAR16 FilePathWide[] = u"\\EFI\\vendor\\loaders\\second-stage-x64.efi";
// Must spell the same path as FilePathWide, since the wide output is narrowed and compared with
// the text made from this one.
const char FilePathNarrow[] = "\\EFI\\vendor\\loaders\\second-stage-x64.efi";
static_assert(sizeof(FilePathNarrow) == 41);

// Inputs pass through DoNotOptimize each iteration so no library sees them as constants.
struct Inputs {
  // With Function below, this gives the text Pci(0x1F,0x3), 13 characters long.
  UINT32 Device = 0x1F;
  UINT32 Function = 3;
  UINT32 Partition = 1;
  // The hard-drive text made from Partition, Start, Size and the GUID is
  // HD(1,GPT,1B2C3D4E-5F60-4A7B-8C9D-AEBFC0D1E2F3,0x800,0x1DCF32). At 61 characters it is the
  // longest text of the Inputs rows, so it is the one to check against BufferSize when a value
  // changes.
  UINT64 Start = 0x800;
  UINT64 Size = 0x1DCF32;
  // Nineteen digits, so the grouped text is 1,234,567,890,123,456,789: six commas and 25
  // characters in total.
  INT64 Grouped = 1234567890123456789;
  const EFI_GUID* Guid = &PartitionGuid;
  const char* Text = FortyCharacters;
  const CHAR16* WidePath = FilePathWide;
  const char* NarrowPath = FilePathNarrow;
};

// Takes a copy and hands it back after telling the compiler that it may have been read or changed,
// so the value can't be folded into the format call. For a pointer only the address is hidden, but
// that is enough: what it points to must then be loaded at run time.
template <typename T>
T Opaque(T Value) {
  benchmark::DoNotOptimize(Value);
  return Value;
}

// ---- Pci(0x%x,0x%x): a short node text.
UINTN OursPci(CHAR8* Buffer, UINTN Size, const Inputs& In) {
  // The engine's %x is paired with %X in snprintf and {:X} in {fmt}. The rows agree only because
  // the engine prints hexadecimal digits in upper case.
  return FormatWithFlags(Buffer, Size, 0, "Pci(0x%x,0x%x)", Opaque(In.Device), Opaque(In.Function));
}
int SnprintfPci(char* Buffer, size_t Size, const Inputs& In) {
  return std::snprintf(Buffer, Size, "Pci(0x%X,0x%X)", Opaque(In.Device), Opaque(In.Function));
}

// ---- A GUID: %g against the equivalent field-by-field format.
UINTN OursGuid(CHAR8* Buffer, UINTN Size, const Inputs& In) {
  return FormatWithFlags(Buffer, Size, 0, "%g", Opaque(In.Guid));
}
int SnprintfGuid(char* Buffer, size_t Size, const Inputs& In) {
  // The pointer goes through Opaque once and the fields are then read through it, so the loads are
  // part of the timed work, as they are when the engine gets the pointer for %g.
  const EFI_GUID& G = *Opaque(In.Guid);
  // The one %g becomes eleven conversions here: three for the numeric fields and eight for the
  // bytes. The zero-padded widths matter, since a field with leading zeros would otherwise print
  // shorter than %g's text.
  return std::snprintf(Buffer, Size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1,
                       G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                       G.Data4[5], G.Data4[6], G.Data4[7]);
}

// ---- HD(%d,%s,%g,0x%lx,0x%lx): the hard-drive node text.
UINTN OursHardDrive(CHAR8* Buffer, UINTN Size, const Inputs& In) {
  // The format is narrow but %s still gets CHAR16 text; narrow text goes through %a instead, as in
  // OursPadded. Swapping the two would make the engine read the string at the wrong character
  // width.
  return FormatWithFlags(Buffer, Size, 0, "HD(%d,%s,%g,0x%lx,0x%lx)", Opaque(In.Partition),
                         Opaque(SignatureWide), Opaque(In.Guid), Opaque(In.Start), Opaque(In.Size));
}
int SnprintfHardDrive(char* Buffer, size_t Size, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  return std::snprintf(Buffer, Size,
                       "HD(%u,%s,%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X,0x%" PRIX64
                       ",0x%" PRIX64 ")",
                       Opaque(In.Partition), Opaque(SignatureNarrow), G.Data1, G.Data2, G.Data3,
                       G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5],
                       G.Data4[6], G.Data4[7], Opaque(In.Start), Opaque(In.Size));
}

// ---- A 64-bit decimal grouped by thousands.
UINTN OursGrouped(CHAR8* Buffer, UINTN Size, const Inputs& In) {
  return FormatWithFlags(Buffer, Size, 0, "%,ld", Opaque(In.Grouped));
}
int SnprintfGrouped(char* Buffer, size_t Size, const Inputs& In) {
  // The apostrophe flag is a POSIX extension that takes its separator from the current LC_NUMERIC
  // locale, so this text depends on the setlocale call in main.
  return std::snprintf(Buffer, Size, "%'" PRId64, Opaque(In.Grouped));
}

// ---- A 40-character string right-aligned in 60.
UINTN OursPadded(CHAR8* Buffer, UINTN Size, const Inputs& In) {
  // The width is a minimum and the text is set to the right, so the 40 characters come out after
  // 20 spaces.
  return FormatWithFlags(Buffer, Size, 0, "%60a", Opaque(In.Text));
}
int SnprintfPadded(char* Buffer, size_t Size, const Inputs& In) {
  return std::snprintf(Buffer, Size, "%60s", Opaque(In.Text));
}

// ---- The codec's path: wide format into wide output, measured first, then written into a
// buffer of the measured size. The others do the same in narrow text.
UINTN OursWidePci(CHAR16* Buffer, const Inputs& In) {
  // The measuring call gets no buffer and returns the length without the terminator, 13 for
  // Pci(0x1F,0x3). The write below therefore passes 14 as its room.
  const UINTN Needed = FormatWithFlags(nullptr, 0, MeasureOnly | WideOutput, u"Pci(0x%x,0x%x)",
                                       Opaque(In.Device), Opaque(In.Function));
  // The format and arguments must match the measuring call exactly, or Needed no longer describes
  // this text. Each value goes through Opaque again so that the second pass can't reuse what the
  // compiler learned in the first.
  return FormatWithFlags(Buffer, Needed + 1, WideOutput, u"Pci(0x%x,0x%x)", Opaque(In.Device),
                         Opaque(In.Function));
}
int SnprintfMeasuredPci(char* Buffer, const Inputs& In) {
  // A null buffer with size 0 is allowed by the C standard: snprintf writes nothing and returns
  // the length it would have needed, without the terminator.
  const int Needed = SnprintfPci(nullptr, 0, In);
  return SnprintfPci(Buffer, static_cast<size_t>(Needed) + 1, In);
}
UINTN OursWideHardDrive(CHAR16* Buffer, const Inputs& In) {
  const UINTN Needed = FormatWithFlags(
      nullptr, 0, MeasureOnly | WideOutput, u"HD(%d,%s,%g,0x%lx,0x%lx)", Opaque(In.Partition),
      Opaque(SignatureWide), Opaque(In.Guid), Opaque(In.Start), Opaque(In.Size));
  // Room is counted in characters here, 61 plus the terminator for this text. FormatWideText
  // further down is given its room in bytes instead, so the two size arguments aren't
  // interchangeable.
  return FormatWithFlags(Buffer, Needed + 1, WideOutput, u"HD(%d,%s,%g,0x%lx,0x%lx)",
                         Opaque(In.Partition), Opaque(SignatureWide), Opaque(In.Guid),
                         Opaque(In.Start), Opaque(In.Size));
}
int SnprintfMeasuredHardDrive(char* Buffer, const Inputs& In) {
  const int Needed = SnprintfHardDrive(nullptr, 0, In);
  return SnprintfHardDrive(Buffer, static_cast<size_t>(Needed) + 1, In);
}
UINTN OursWideFilePath(CHAR16* Buffer, const Inputs& In) {
  // The measuring pass has to walk the 40-character path to find its length, and the write walks
  // it again. This row thus shows the cost of two passes over a string more than that of parsing a
  // format.
  const UINTN Needed =
      FormatWithFlags(nullptr, 0, MeasureOnly | WideOutput, u"%s", Opaque(In.WidePath));
  return FormatWithFlags(Buffer, Needed + 1, WideOutput, u"%s", Opaque(In.WidePath));
}
int SnprintfMeasuredFilePath(char* Buffer, const Inputs& In) {
  const int Needed = std::snprintf(nullptr, 0, "%s", Opaque(In.NarrowPath));
  return std::snprintf(Buffer, static_cast<size_t>(Needed) + 1, "%s", Opaque(In.NarrowPath));
}

// ---- The codec's path now: a literal planned at compile time, written in one pass into wide
// output that has room (the direct writer where the literal is direct, the engine otherwise).
UINTN OursPlannedPci(CHAR16* Buffer, const Inputs& In) {
  // The room is passed in bytes: 128 CHAR16 characters. Callers must supply a buffer of at least
  // that many characters, which RunMeasured and OutputsAgree do through BufferSize.
  return FormatWideText(Buffer, 128 * sizeof(CHAR16), u"Pci(0x%x,0x%x)", Opaque(In.Device),
                        Opaque(In.Function));
}
UINTN OursPlannedHardDrive(CHAR16* Buffer, const Inputs& In) {
  return FormatWideText(Buffer, 128 * sizeof(CHAR16), u"HD(%d,%s,%g,0x%lx,0x%lx)",
                        Opaque(In.Partition), Opaque(SignatureWide), Opaque(In.Guid),
                        Opaque(In.Start), Opaque(In.Size));
}
UINTN OursPlannedFilePath(CHAR16* Buffer, const Inputs& In) {
  return FormatWideText(Buffer, 128 * sizeof(CHAR16), u"%s", Opaque(In.WidePath));
}
// The counterpart of the planned rows: one snprintf call into a buffer with room to spare and no
// measuring call, so both sides go over the text once.
int SnprintfRoomyPci(char* Buffer, const Inputs& In) { return SnprintfPci(Buffer, 128, In); }
int SnprintfRoomyHardDrive(char* Buffer, const Inputs& In) {
  return SnprintfHardDrive(Buffer, 128, In);
}
int SnprintfRoomyFilePath(char* Buffer, const Inputs& In) {
  return std::snprintf(Buffer, 128, "%s", Opaque(In.NarrowPath));
}

#if SMMPOSTCODE_BENCH_FMT
// Formats at most Size - 1 characters and then terminates at the position where writing stopped,
// so text that is too long is cut and still terminated. Size must be at least 1, as the
// subtraction is unsigned.
template <typename... T>
size_t FmtInto(char* Buffer, size_t Size, fmt::format_string<T...> Format, T&&... Values) {
  const auto Result = fmt::format_to_n(Buffer, Size - 1, Format, static_cast<T&&>(Values)...);
  *Result.out = 0;
  // This is the length of the full text, even when only part of it was written, which is the same
  // rule that snprintf's return value follows.
  return Result.size;
}
size_t FmtPci(char* Buffer, size_t Size, const Inputs& In) {
  return FmtInto(Buffer, Size, "Pci(0x{:X},0x{:X})", Opaque(In.Device), Opaque(In.Function));
}
size_t FmtGuid(char* Buffer, size_t Size, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  return FmtInto(Buffer, Size,
                 "{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", G.Data1,
                 G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                 G.Data4[5], G.Data4[6], G.Data4[7]);
}
size_t FmtHardDrive(char* Buffer, size_t Size, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  // The partition number uses a plain {} for decimal, and the hexadecimal fields spell out 0x in
  // the literal part, so that the text matches the engine's character by character.
  return FmtInto(Buffer, Size,
                 "HD({},{},{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X},"
                 "0x{:X},0x{:X})",
                 Opaque(In.Partition), Opaque(SignatureNarrow), G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                 G.Data4[7], Opaque(In.Start), Opaque(In.Size));
}
// {fmt} groups digits only through a locale; this one groups by three with ",".
struct GroupByThree : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // A grouping string holds group sizes as character values, counted from the right, and its last
  // size repeats. The escape is the value 3; the digit character '3' would mean groups of 51.
  std::string do_grouping() const override { return "\3"; }
};
const std::locale& GroupingLocale() {
  // Built on the first call and reused afterwards, so later iterations pay only for the check that
  // it exists. The locale owns the facet made with new and deletes it when the last locale using
  // it goes away.
  static const std::locale Locale(std::locale::classic(), new GroupByThree);
  return Locale;
}
// format_to_n takes no locale: format_to into a buffer that is known to be large enough.
size_t FmtGrouped(char* Buffer, size_t Size, const Inputs& In) {
  // The L option makes {fmt} ask the locale for separators; without it the locale argument would
  // have no effect on the digits. The 25 characters and the terminator fit the 128 that the
  // callers provide.
  char* End = fmt::format_to(Buffer, GroupingLocale(), "{:L}", Opaque(In.Grouped));
  *End = 0;
  // Size isn't needed for writing, but the parameter has to stay so that the function has the same
  // type as the other narrow {fmt} routines, which OutputsAgree keeps in one array.
  benchmark::DoNotOptimize(Size);
  return static_cast<size_t>(End - Buffer);
}
size_t FmtPadded(char* Buffer, size_t Size, const Inputs& In) {
  // {fmt} sets strings to the left by default, so the > is needed to match the right alignment of
  // %60s and %60a.
  return FmtInto(Buffer, Size, "{:>60}", Opaque(In.Text));
}
size_t FmtMeasuredPci(char* Buffer, const Inputs& In) {
  // formatted_size leaves out the terminator. With Needed + 1 passed on, FmtInto limits the output
  // to exactly Needed characters and has one place left for the terminator, so nothing is cut.
  const size_t Needed =
      fmt::formatted_size("Pci(0x{:X},0x{:X})", Opaque(In.Device), Opaque(In.Function));
  return FmtPci(Buffer, Needed + 1, In);
}
size_t FmtMeasuredHardDrive(char* Buffer, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  // This format must stay the same as the one in FmtHardDrive. If it measured a shorter text, the
  // write that follows would be cut at that length.
  const size_t Needed = fmt::formatted_size(
      "HD({},{},{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X},"
      "0x{:X},0x{:X})",
      Opaque(In.Partition), Opaque(SignatureNarrow), G.Data1, G.Data2, G.Data3, G.Data4[0],
      G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7],
      Opaque(In.Start), Opaque(In.Size));
  return FmtHardDrive(Buffer, Needed + 1, In);
}
size_t FmtMeasuredFilePath(char* Buffer, const Inputs& In) {
  const size_t Needed = fmt::formatted_size("{}", Opaque(In.NarrowPath));
  return FmtInto(Buffer, Needed + 1, "{}", Opaque(In.NarrowPath));
}

// Compiled formats into a buffer known to have room: no size is checked, as a caller that
// measured first (or knows its bound) would write.
size_t Terminated(char* Buffer, char* End) {
  *End = 0;
  // End is one past the last character written, as format_to returns it, so the difference is the
  // text's length without the terminator.
  return static_cast<size_t>(End - Buffer);
}
// These are macros rather than constants because FMT_COMPILE needs the whole format as a literal,
// and only literals can be joined by placing them side by side, as the hard-drive format does with
// the GUID part.
#define SMMPOSTCODE_GUID_COMPILED \
  "{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}"
#define SMMPOSTCODE_HARD_DRIVE_COMPILED "HD({},{}," SMMPOSTCODE_GUID_COMPILED ",0x{:X},0x{:X})"
// The size is accepted and ignored so that compiled routines have the type that RunNarrow and the
// array in OutputsAgree expect. The caller alone must make sure that the buffer is large enough.
size_t CompiledPci(char* Buffer, size_t /*Size*/, const Inputs& In) {
  return Terminated(Buffer, fmt::format_to(Buffer, FMT_COMPILE("Pci(0x{:X},0x{:X})"),
                                           Opaque(In.Device), Opaque(In.Function)));
}
size_t CompiledGuid(char* Buffer, size_t /*Size*/, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  return Terminated(
      Buffer, fmt::format_to(Buffer, FMT_COMPILE(SMMPOSTCODE_GUID_COMPILED), G.Data1, G.Data2,
                             G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
                             G.Data4[5], G.Data4[6], G.Data4[7]));
}
size_t CompiledHardDrive(char* Buffer, size_t /*Size*/, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  return Terminated(Buffer, fmt::format_to(Buffer, FMT_COMPILE(SMMPOSTCODE_HARD_DRIVE_COMPILED),
                                           Opaque(In.Partition), Opaque(SignatureNarrow), G.Data1,
                                           G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2],
                                           G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                                           G.Data4[7], Opaque(In.Start), Opaque(In.Size)));
}
size_t CompiledPadded(char* Buffer, size_t /*Size*/, const Inputs& In) {
  return Terminated(Buffer, fmt::format_to(Buffer, FMT_COMPILE("{:>60}"), Opaque(In.Text)));
}
// The 128 only fills the unused size parameter; nothing limits the write to it.
size_t CompiledRoomyPci(char* Buffer, const Inputs& In) { return CompiledPci(Buffer, 128, In); }
size_t CompiledRoomyHardDrive(char* Buffer, const Inputs& In) {
  return CompiledHardDrive(Buffer, 128, In);
}
size_t CompiledRoomyFilePath(char* Buffer, const Inputs& In) {
  return Terminated(Buffer, fmt::format_to(Buffer, FMT_COMPILE("{}"), Opaque(In.NarrowPath)));
}
size_t CompiledMeasuredPci(char* Buffer, const Inputs& In) {
  const size_t Needed = fmt::formatted_size(FMT_COMPILE("Pci(0x{:X},0x{:X})"), Opaque(In.Device),
                                            Opaque(In.Function));
  return CompiledPci(Buffer, Needed + 1, In);
}
size_t CompiledMeasuredHardDrive(char* Buffer, const Inputs& In) {
  const EFI_GUID& G = *Opaque(In.Guid);
  const size_t Needed = fmt::formatted_size(
      FMT_COMPILE(SMMPOSTCODE_HARD_DRIVE_COMPILED), Opaque(In.Partition), Opaque(SignatureNarrow),
      G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4],
      G.Data4[5], G.Data4[6], G.Data4[7], Opaque(In.Start), Opaque(In.Size));
  return CompiledHardDrive(Buffer, Needed + 1, In);
}
size_t CompiledMeasuredFilePath(char* Buffer, const Inputs& In) {
  const size_t Needed = fmt::formatted_size(FMT_COMPILE("{}"), Opaque(In.NarrowPath));
  // The write below doesn't use Needed, so without this the compiler could drop the measuring pass
  // and the row would time a single pass.
  benchmark::DoNotOptimize(Needed);
  return Terminated(Buffer, fmt::format_to(Buffer, FMT_COMPILE("{}"), Opaque(In.NarrowPath)));
}
#endif

// Turns the wide output into a std::string for comparison by keeping the low byte of each
// character. That is exact for the ASCII texts used here; wider characters would be changed
// silently. Text must be non-null and end with a zero character.
std::string Narrowed(const CHAR16* Text) {
  std::string Result;
  for (; *Text != 0; ++Text) {
    Result.push_back(static_cast<char>(*Text));
  }
  return Result;
}

// ---- Node texts appended to the codec's text buffer with plain literal formats, as a printer
// of our own writes them, against one compiled {fmt} format_to of the whole text into a buffer
// with room. The text buffer keeps its room from one iteration to the next.
struct NodeValues {
  // The default values give PciRoot(0x0), Pci(0x1F,0x2), Sata(0x1,0xFFFF,0x0),
  // NVMe(0x1,00-25-38-B1-21-3F-4E-5A) and Uart(115200,8,N,1). The IPv4 text, at 68 characters, is
  // the longest; the buffers in RunAppends and RunCompiledNode have to hold it.
  UINT32 Uid = 0;
  UINT8 Device = 0x1F;
  UINT8 Function = 2;
  UINT16 Port = 1;
  UINT16 Multiplier = 0xFFFF;
  UINT16 Lun = 0;
  UINT32 Namespace = 1;
  UINT8 Eui[8] = {0x00, 0x25, 0x38, 0xB1, 0x21, 0x3F, 0x4E, 0x5A};
  UINT8 Remote[4] = {192, 168, 0, 1};
  UINT8 Local[4] = {192, 168, 0, 2};
  UINT8 Gateway[4] = {192, 168, 0, 254};
  UINT8 Mask[4] = {255, 255, 255, 0};
  // Each wide text has a narrow twin below that must spell the same, because the appends read the
  // wide one and {fmt} reads the narrow one.
  const CHAR16* Protocol = u"TCP";
  const CHAR16* Origin = u"Static";
  const char* ProtocolNarrow = "TCP";
  const char* OriginNarrow = "Static";
  UINT64 Baud = 115200;
  UINT8 DataBits = 8;
  CHAR16 Parity = u'N';
  const CHAR16* StopBits = u"1";
  const char* StopBitsNarrow = "1";
};

VOID AppendPciRoot(TextOutputBuffer* B, const NodeValues& V) {
  AppendFormattedText(B, u"PciRoot(0x%x)", Opaque(V.Uid));
}
VOID AppendPci(TextOutputBuffer* B, const NodeValues& V) {
  AppendFormattedText(B, u"Pci(0x%x,0x%x)", Opaque(V.Device), Opaque(V.Function));
}
VOID AppendSata(TextOutputBuffer* B, const NodeValues& V) {
  AppendFormattedText(B, u"Sata(0x%x,0x%x,0x%x)", Opaque(V.Port), Opaque(V.Multiplier),
                      Opaque(V.Lun));
}
VOID AppendNvme(TextOutputBuffer* B, const NodeValues& V) {
  // Only the address is made opaque, which is enough to have the eight bytes loaded at run time.
  // CompiledNvme does the same, so both sides carry the same cost for hiding their inputs.
  const UINT8* E = Opaque(&V.Eui[0]);
  AppendFormattedText(B, u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", Opaque(V.Namespace),
                      E[0], E[1], E[2], E[3], E[4], E[5], E[6], E[7]);
}
// Eleven appends: the opening, each address, the protocol and origin, the separators.
VOID AppendIpv4(TextOutputBuffer* B, const NodeValues& V) {
  // Shared by the four addresses. It takes a pointer to four bytes in printing order, so {192,
  // 168, 0, 1} is appended as 192.168.0.1.
  const auto Address = [B](const UINT8* A) {
    AppendFormattedText(B, u"%d.%d.%d.%d", A[0], A[1], A[2], A[3]);
  };
  AppendFormattedText(B, u"IPv4(");
  Address(Opaque(&V.Remote[0]));
  AppendFormattedText(B, u",%s", Opaque(V.Protocol));
  AppendFormattedText(B, u",%s", Opaque(V.Origin));
  AppendFormattedText(B, u",");
  Address(Opaque(&V.Local[0]));
  AppendFormattedText(B, u",");
  Address(Opaque(&V.Gateway[0]));
  AppendFormattedText(B, u",");
  Address(Opaque(&V.Mask[0]));
  AppendFormattedText(B, u")");
}
// Four appends, one for each field.
VOID AppendUart(TextOutputBuffer* B, const NodeValues& V) {
  AppendFormattedText(B, u"Uart(%lu,", Opaque(V.Baud));
  AppendFormattedText(B, u"%d,", Opaque(V.DataBits));
  AppendFormattedText(B, u"%c,", Opaque(V.Parity));
  AppendFormattedText(B, u"%s)", Opaque(V.StopBits));
}
// The fixed cost of an append: one character.
VOID AppendOneCharacter(TextOutputBuffer* B, const NodeValues& /*V*/) {
  AppendFormattedText(B, u"/");
}

#if SMMPOSTCODE_BENCH_FMT
size_t CompiledPciRoot(char* Out, const NodeValues& V) {
  return Terminated(Out, fmt::format_to(Out, FMT_COMPILE("PciRoot(0x{:X})"), Opaque(V.Uid)));
}
size_t CompiledPciNode(char* Out, const NodeValues& V) {
  return Terminated(Out, fmt::format_to(Out, FMT_COMPILE("Pci(0x{:X},0x{:X})"), Opaque(V.Device),
                                        Opaque(V.Function)));
}
size_t CompiledSata(char* Out, const NodeValues& V) {
  return Terminated(Out, fmt::format_to(Out, FMT_COMPILE("Sata(0x{:X},0x{:X},0x{:X})"),
                                        Opaque(V.Port), Opaque(V.Multiplier), Opaque(V.Lun)));
}
size_t CompiledNvme(char* Out, const NodeValues& V) {
  const UINT8* E = Opaque(&V.Eui[0]);
  return Terminated(
      Out,
      fmt::format_to(
          Out, FMT_COMPILE("NVMe(0x{:X},{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X})"),
          Opaque(V.Namespace), E[0], E[1], E[2], E[3], E[4], E[5], E[6], E[7]));
}
size_t CompiledIpv4(char* Out, const NodeValues& V) {
  const UINT8* R = Opaque(&V.Remote[0]);
  const UINT8* L = Opaque(&V.Local[0]);
  const UINT8* G = Opaque(&V.Gateway[0]);
  const UINT8* M = Opaque(&V.Mask[0]);
  // The whole text is one format here, against the eleven appends in AppendIpv4. The fields must
  // stay in the same order: remote, protocol, origin, local, gateway, mask.
  return Terminated(
      Out, fmt::format_to(
               Out, FMT_COMPILE("IPv4({}.{}.{}.{},{},{},{}.{}.{}.{},{}.{}.{}.{},{}.{}.{}.{})"),
               R[0], R[1], R[2], R[3], Opaque(V.ProtocolNarrow), Opaque(V.OriginNarrow), L[0], L[1],
               L[2], L[3], G[0], G[1], G[2], G[3], M[0], M[1], M[2], M[3]));
}
size_t CompiledUart(char* Out, const NodeValues& V) {
  // Parity is stored as a CHAR16, so it is narrowed to char, the type that {} prints as a
  // character: N and not a number.
  return Terminated(
      Out, fmt::format_to(Out, FMT_COMPILE("Uart({},{},{},{})"), Opaque(V.Baud), Opaque(V.DataBits),
                          static_cast<char>(Opaque(V.Parity)), Opaque(V.StopBitsNarrow)));
}
size_t CompiledOneCharacter(char* Out, const NodeValues& /*V*/) {
  return Terminated(Out, fmt::format_to(Out, FMT_COMPILE("/")));
}
#endif

// A text buffer with room for every row's text, emptied before each iteration.
template <typename Appends>
void RunAppends(benchmark::State& State, Appends Append) {
  const NodeValues Values;
  TextOutputBuffer Buffer = {};
  // Grows the buffer before timing starts: the width alone forces at least 200 characters, and the
  // longest row needs 68. Without this the first iteration would include the allocation.
  AppendFormattedText(&Buffer, u"%200a", "");
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    // Only the length is reset. The allocation stays, so each iteration appends from the start of
    // the same memory, and without the reset the text would grow with every iteration.
    Buffer.Length = 0;
    Append(&Buffer, Values);
    // Makes the pointer to the text visible outside the loop, so that together with ClobberMemory
    // the written characters count as used and the appends can't be removed.
    benchmark::DoNotOptimize(Buffer.Text);
    benchmark::ClobberMemory();
  }
  // The appends got this memory from the pool, so it goes back there; nothing else frees it.
  ReleasePool(Buffer.Text);
}

// Times one compiled format of a whole node text. The 256 characters of the stack buffer are the
// only bound, since the compiled routines check no size.
template <typename Routine>
void RunCompiledNode(benchmark::State& State, Routine Format) {
  const NodeValues Values;
  char Buffer[256];
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    benchmark::DoNotOptimize(Format(Buffer, Values));
    benchmark::ClobberMemory();
  }
}

struct AppendRow {
  const char* Name;
  VOID (*Ours)(TextOutputBuffer*, const NodeValues&);
#if SMMPOSTCODE_BENCH_FMT
  // This member exists only when {fmt} is built in, which is why the table below needs two forms
  // of initializer: with the wrong one the columns wouldn't fit the struct.
  size_t (*Compiled)(char*, const NodeValues&);
#endif
};

const AppendRow AppendRows[] = {
#if SMMPOSTCODE_BENCH_FMT
    {"AppendPciRoot", AppendPciRoot, CompiledPciRoot},
    {"AppendPci", AppendPci, CompiledPciNode},
    {"AppendSata", AppendSata, CompiledSata},
    {"AppendNvme", AppendNvme, CompiledNvme},
    {"AppendIpv4", AppendIpv4, CompiledIpv4},
    {"AppendUart", AppendUart, CompiledUart},
    {"AppendOneCharacter", AppendOneCharacter, CompiledOneCharacter},
#else
    {"AppendPciRoot", AppendPciRoot},
    {"AppendPci", AppendPci},
    {"AppendSata", AppendSata},
    {"AppendNvme", AppendNvme},
    {"AppendIpv4", AppendIpv4},
    {"AppendUart", AppendUart},
    {"AppendOneCharacter", AppendOneCharacter},
#endif
};

// Registered while the program starts and kept for its whole life.
bool RegisterAppendRows() {
  for (const AppendRow& Row : AppendRows) {
    // The part after the slash must be the name that RatioReporter::Finalize looks up. The routine
    // is passed as a function pointer, so the rows share a single instantiation of RunAppends.
    benchmark::RegisterBenchmark((std::string(Row.Name) + "/SmmPostCode").c_str(),
                                 RunAppends<decltype(Row.Ours)>, Row.Ours);
#if SMMPOSTCODE_BENCH_FMT
    benchmark::RegisterBenchmark((std::string(Row.Name) + "/fmt_compiled").c_str(),
                                 RunCompiledNode<decltype(Row.Compiled)>, Row.Compiled);
#endif
  }
  return true;
}

// Each append row's text, ours against {fmt}'s.
bool AppendTextsAgree() {
  bool Agree = true;
  for (const AppendRow& Row : AppendRows) {
    // Starts from a zeroed buffer, so the first append has to allocate, a path that RunAppends
    // keeps out of its timing.
    TextOutputBuffer Buffer = {};
    Row.Ours(&Buffer, NodeValues{});
    const std::string Ours = Narrowed(Buffer.Text);
    ReleasePool(Buffer.Text);
#if SMMPOSTCODE_BENCH_FMT
    char Compiled[256];
    Row.Compiled(Compiled, NodeValues{});
    // Compares the complete text of a node, however many appends produced it. Without {fmt} there
    // is nothing to compare with, so the function only runs the appends and returns true.
    if (Ours != Compiled) {
      std::fprintf(stderr, "%s: texts differ: \"%s\" / \"%s\"\n", Row.Name, Ours.c_str(), Compiled);
      Agree = false;
    }
#endif
  }
  return Agree;
}

// Counted in characters. The planned and roomy routines have 128 written into them as their room,
// so this must not become smaller than that.
constexpr size_t BufferSize = 128;

// Times a routine that takes a buffer, its size and the inputs. The returned length is fed to
// DoNotOptimize and memory is clobbered after each call, so neither the result nor the written
// text can be treated as unused.
template <typename Routine>
void RunNarrow(benchmark::State& State, Routine Format) {
  const Inputs In;
  char Buffer[BufferSize];
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    benchmark::DoNotOptimize(Format(Buffer, BufferSize, In));
    benchmark::ClobberMemory();
  }
}

// Measure-then-write rows: ours into CHAR16, the others into char.
template <typename Result, typename OutputChar>
void RunMeasured(benchmark::State& State, Result (*Format)(OutputChar*, const Inputs&)) {
  const Inputs In;
  // The element type is deduced from the routine, so the same count gives 256 bytes for CHAR16,
  // the very size that the planned routines pass to FormatWideText.
  OutputChar Buffer[BufferSize];
  for (auto _ : State) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
    benchmark::DoNotOptimize(Format(Buffer, In));
    benchmark::ClobberMemory();
  }
}

// One function per row; each benchmark's name is "<row>/<implementation>".
template <typename Routine>
void Pci(benchmark::State& State, Routine Format) {
  RunNarrow(State, Format);
}
template <typename Routine>
void Guid(benchmark::State& State, Routine Format) {
  RunNarrow(State, Format);
}
template <typename Routine>
void HardDrive(benchmark::State& State, Routine Format) {
  RunNarrow(State, Format);
}
template <typename Routine>
void Grouped(benchmark::State& State, Routine Format) {
  RunNarrow(State, Format);
}
template <typename Routine>
void Padded(benchmark::State& State, Routine Format) {
  RunNarrow(State, Format);
}
template <typename Routine>
void MeasuredWidePci(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}
template <typename Routine>
void MeasuredWideHardDrive(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}
template <typename Routine>
void MeasuredWideFilePath(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}
// The planned rows go through RunMeasured only because their routines have the same parameters, a
// buffer and the inputs. They write once and measure nothing beforehand.
template <typename Routine>
void PlannedWidePci(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}
template <typename Routine>
void PlannedWideHardDrive(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}
template <typename Routine>
void PlannedWideFilePath(benchmark::State& State, Routine Format) {
  RunMeasured(State, Format);
}

// Holds one row's texts from each implementation. Ours is the reference that the others are
// compared with, and an empty Fmt or Compiled means that no routine ran for that column, as with
// Fmt in the planned rows.
struct Row {
  const char* Name;
  std::string Ours;
  std::string Snprintf;
  std::string Fmt;
  std::string Compiled;  // {fmt}'s compiled format_to; empty where it has no row (Grouped)
};

// Every row's three texts must agree before any time is worth comparing. snprintf groups only
// under a locale that has a thousands separator; without one its text keeps no commas.
bool OutputsAgree(bool SnprintfGroups) {
  const Inputs In;
  char Buffer[BufferSize];
  CHAR16 Wide[BufferSize];
  // Returns a copy, so the next routine is free to overwrite the shared Buffer.
  const auto Ours = [&](auto Routine) {
    Routine(Buffer, BufferSize, In);
    return std::string(Buffer);
  };
  const auto Std = [&](auto Routine) {
    Routine(Buffer, BufferSize, In);
    return std::string(Buffer);
  };
  // The positions matter, since the {fmt} loops below fill in texts by index: 0 to 4 are these
  // narrow rows, 5 to 7 the measured wide ones and 8 to 10 the planned ones. A new row in the
  // middle shifts the rest, and the arrays must follow.
  std::vector<Row> Rows = {
      {"Pci", Ours(OursPci), Std(SnprintfPci), "", ""},
      {"Guid", Ours(OursGuid), Std(SnprintfGuid), "", ""},
      {"HardDrive", Ours(OursHardDrive), Std(SnprintfHardDrive), "", ""},
      {"Grouped", Ours(OursGrouped), Std(SnprintfGrouped), "", ""},
      {"Padded", Ours(OursPadded), Std(SnprintfPadded), "", ""},
  };
  OursWidePci(Wide, In);
  SnprintfMeasuredPci(Buffer, In);
  Rows.push_back({"MeasuredWidePci", Narrowed(Wide), Buffer, "", ""});
  OursWideHardDrive(Wide, In);
  SnprintfMeasuredHardDrive(Buffer, In);
  Rows.push_back({"MeasuredWideHardDrive", Narrowed(Wide), Buffer, "", ""});
  OursWideFilePath(Wide, In);
  SnprintfMeasuredFilePath(Buffer, In);
  Rows.push_back({"MeasuredWideFilePath", Narrowed(Wide), Buffer, "", ""});
  OursPlannedPci(Wide, In);
  SnprintfRoomyPci(Buffer, In);
  Rows.push_back({"PlannedWidePci", Narrowed(Wide), Buffer, "", ""});
  OursPlannedHardDrive(Wide, In);
  SnprintfRoomyHardDrive(Buffer, In);
  Rows.push_back({"PlannedWideHardDrive", Narrowed(Wide), Buffer, "", ""});
  OursPlannedFilePath(Wide, In);
  SnprintfRoomyFilePath(Buffer, In);
  Rows.push_back({"PlannedWideFilePath", Narrowed(Wide), Buffer, "", ""});
#if SMMPOSTCODE_BENCH_FMT
  // Listed in the order of rows 0 to 4. The array works only because the five functions have
  // exactly the same type.
  decltype(FmtPci)* const FmtRoutines[] = {FmtPci, FmtGuid, FmtHardDrive, FmtGrouped, FmtPadded};
  for (size_t Index = 0; Index < 5; ++Index) {
    FmtRoutines[Index](Buffer, BufferSize, In);
    Rows[Index].Fmt = Buffer;
  }
  decltype(FmtMeasuredPci)* const MeasuredRoutines[] = {FmtMeasuredPci, FmtMeasuredHardDrive,
                                                        FmtMeasuredFilePath};
  for (size_t Index = 0; Index < 3; ++Index) {
    MeasuredRoutines[Index](Buffer, In);
    // The three measured rows follow the five narrow ones, so index 2, the file path, lands in row
    // 7.
    Rows[5 + Index].Fmt = Buffer;
  }
  // The null entry holds the place of Grouped at index 3, which has no compiled routine. Leaving
  // it out would put the Padded text into the Grouped row.
  decltype(CompiledPci)* const CompiledRoutines[] = {CompiledPci, CompiledGuid, CompiledHardDrive,
                                                     nullptr, CompiledPadded};
  for (size_t Index = 0; Index < 5; ++Index) {
    if (CompiledRoutines[Index] != nullptr) {
      CompiledRoutines[Index](Buffer, BufferSize, In);
      Rows[Index].Compiled = Buffer;
    }
  }
  decltype(CompiledMeasuredPci)* const CompiledWideRoutines[] = {
      CompiledMeasuredPci, CompiledMeasuredHardDrive, CompiledMeasuredFilePath,
      CompiledRoomyPci,    CompiledRoomyHardDrive,    CompiledRoomyFilePath};
  for (size_t Index = 0; Index < 6; ++Index) {
    CompiledWideRoutines[Index](Buffer, In);
    // Six routines cover rows 5 to 10: the three measured ones first, then the three that write
    // straight into a roomy buffer.
    Rows[5 + Index].Compiled = Buffer;
  }
#endif
  bool Agree = true;
  for (const Row& Each : Rows) {
    std::string Expected = Each.Ours;
    // Only the Grouped row may lose its commas, because in the Pci and hard-drive texts they are
    // part of the format. Without a grouping locale, 1,234,567,890,123,456,789 is expected from
    // snprintf as 1234567890123456789, while {fmt} must still match the text with commas.
    if (!SnprintfGroups && std::strcmp(Each.Name, "Grouped") == 0) {
      Expected.erase(std::remove(Expected.begin(), Expected.end(), ','), Expected.end());
    }
    const bool CompiledDiffers = !Each.Compiled.empty() && Each.Compiled != Each.Ours;
    const bool FmtDiffers = !Each.Fmt.empty() && Each.Fmt != Each.Ours;
    // SMMPOSTCODE_BENCH_FMT is used as a value here and not just in #if, so it has to be defined
    // as a number even when {fmt} isn't available.
    if (Each.Snprintf != Expected || (SMMPOSTCODE_BENCH_FMT && FmtDiffers) || CompiledDiffers) {
      std::fprintf(stderr, "%s: texts differ: \"%s\" / \"%s\" / \"%s\" / \"%s\"\n", Each.Name,
                   Each.Ours.c_str(), Each.Snprintf.c_str(), Each.Fmt.c_str(),
                   Each.Compiled.c_str());
      // The loop goes on after a mismatch, so one run reports each row that differs.
      Agree = false;
    }
  }
  return Agree;
}

// Prints, after the table, ours over snprintf, over {fmt} format_to_n and over {fmt}'s
// compiled format_to.
class RatioReporter : public RunTimeReporter {
 public:
  // The library calls this once the benchmarks have run. The base class finishes its own output
  // first, and the ratios are then worked out from the times that TimeOf finds by full benchmark
  // name.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %10s %11s %10s %13s %9s %9s %12s\n", "row", "ours ns", "snprintf ns",
                "fmt ns", "compiled ns", "ours/snpr", "ours/fmt", "ours/compiled");
    // These names must match the benchmark functions registered with BENCHMARK_CAPTURE below,
    // because the lookup keys are built from them.
    for (const char* Name : {"Pci", "Guid", "HardDrive", "Grouped", "Padded", "MeasuredWidePci",
                             "MeasuredWideHardDrive", "MeasuredWideFilePath", "PlannedWidePci",
                             "PlannedWideHardDrive", "PlannedWideFilePath"}) {
      const double Ours = TimeOf(std::string(Name) + "/SmmPostCode");
      const double Snprintf = TimeOf(std::string(Name) + "/snprintf");
      const double Fmt = TimeOf(std::string(Name) + "/fmt");
      const double Compiled = TimeOf(std::string(Name) + "/fmt_compiled");
      // A ratio below 1 means that the engine was faster: 30 ns against 60 ns prints 0.50. A
      // divisor that isn't above zero gives 0.00, which stands for no comparison and not for an
      // infinitely fast engine.
      std::printf("%-24s %10.1f %11.1f %10.1f %13.1f %9.2f %9.2f %12.2f\n", Name, Ours, Snprintf,
                  Fmt, Compiled, Snprintf > 0 ? Ours / Snprintf : 0.0, Fmt > 0 ? Ours / Fmt : 0.0,
                  Compiled > 0 ? Ours / Compiled : 0.0);
    }
    std::printf("\n%-24s %10s %13s %12s\n", "append row", "ours ns", "compiled ns",
                "ours/compiled");
    // Walks the same table that the append rows are registered from, so a row added there shows up
    // here without another change.
    for (const AppendRow& Row : AppendRows) {
      const double Ours = TimeOf(std::string(Row.Name) + "/SmmPostCode");
      const double Compiled = TimeOf(std::string(Row.Name) + "/fmt_compiled");
      std::printf("%-24s %10.1f %13.1f %12.2f\n", Row.Name, Ours, Compiled,
                  Compiled > 0 ? Ours / Compiled : 0.0);
    }
  }
};

}  // namespace

// The first argument names the function and the second becomes the part after the slash, so this
// one is reported as Pci/SmmPostCode. Finalize depends on the suffixes SmmPostCode, snprintf, fmt
// and fmt_compiled.
BENCHMARK_CAPTURE(Pci, SmmPostCode, OursPci);
BENCHMARK_CAPTURE(Pci, snprintf, SnprintfPci);
BENCHMARK_CAPTURE(Guid, SmmPostCode, OursGuid);
BENCHMARK_CAPTURE(Guid, snprintf, SnprintfGuid);
BENCHMARK_CAPTURE(HardDrive, SmmPostCode, OursHardDrive);
BENCHMARK_CAPTURE(HardDrive, snprintf, SnprintfHardDrive);
BENCHMARK_CAPTURE(Grouped, SmmPostCode, OursGrouped);
BENCHMARK_CAPTURE(Grouped, snprintf, SnprintfGrouped);
BENCHMARK_CAPTURE(Padded, SmmPostCode, OursPadded);
BENCHMARK_CAPTURE(Padded, snprintf, SnprintfPadded);
BENCHMARK_CAPTURE(MeasuredWidePci, SmmPostCode, OursWidePci);
BENCHMARK_CAPTURE(MeasuredWidePci, snprintf, SnprintfMeasuredPci);
BENCHMARK_CAPTURE(MeasuredWideHardDrive, SmmPostCode, OursWideHardDrive);
BENCHMARK_CAPTURE(MeasuredWideHardDrive, snprintf, SnprintfMeasuredHardDrive);
BENCHMARK_CAPTURE(MeasuredWideFilePath, SmmPostCode, OursWideFilePath);
BENCHMARK_CAPTURE(MeasuredWideFilePath, snprintf, SnprintfMeasuredFilePath);
BENCHMARK_CAPTURE(PlannedWidePci, SmmPostCode, OursPlannedPci);
BENCHMARK_CAPTURE(PlannedWidePci, snprintf, SnprintfRoomyPci);
BENCHMARK_CAPTURE(PlannedWideHardDrive, SmmPostCode, OursPlannedHardDrive);
BENCHMARK_CAPTURE(PlannedWideHardDrive, snprintf, SnprintfRoomyHardDrive);
BENCHMARK_CAPTURE(PlannedWideFilePath, SmmPostCode, OursPlannedFilePath);
BENCHMARK_CAPTURE(PlannedWideFilePath, snprintf, SnprintfRoomyFilePath);
#if SMMPOSTCODE_BENCH_FMT
// The planned rows have no fmt entry, only a compiled one further down, so their {fmt} format_to_n
// column has no time behind it.
BENCHMARK_CAPTURE(Pci, fmt, FmtPci);
BENCHMARK_CAPTURE(Guid, fmt, FmtGuid);
BENCHMARK_CAPTURE(HardDrive, fmt, FmtHardDrive);
BENCHMARK_CAPTURE(Grouped, fmt, FmtGrouped);
BENCHMARK_CAPTURE(Padded, fmt, FmtPadded);
BENCHMARK_CAPTURE(MeasuredWidePci, fmt, FmtMeasuredPci);
BENCHMARK_CAPTURE(MeasuredWideHardDrive, fmt, FmtMeasuredHardDrive);
BENCHMARK_CAPTURE(MeasuredWideFilePath, fmt, FmtMeasuredFilePath);
BENCHMARK_CAPTURE(Pci, fmt_compiled, CompiledPci);
BENCHMARK_CAPTURE(Guid, fmt_compiled, CompiledGuid);
BENCHMARK_CAPTURE(HardDrive, fmt_compiled, CompiledHardDrive);
BENCHMARK_CAPTURE(Padded, fmt_compiled, CompiledPadded);
BENCHMARK_CAPTURE(MeasuredWidePci, fmt_compiled, CompiledMeasuredPci);
BENCHMARK_CAPTURE(MeasuredWideHardDrive, fmt_compiled, CompiledMeasuredHardDrive);
BENCHMARK_CAPTURE(MeasuredWideFilePath, fmt_compiled, CompiledMeasuredFilePath);
BENCHMARK_CAPTURE(PlannedWidePci, fmt_compiled, CompiledRoomyPci);
BENCHMARK_CAPTURE(PlannedWideHardDrive, fmt_compiled, CompiledRoomyHardDrive);
BENCHMARK_CAPTURE(PlannedWideFilePath, fmt_compiled, CompiledRoomyFilePath);
#endif

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a failure ends the run
  // A locale with a thousands separator lets snprintf group; the C locale has none.
  const bool SnprintfGroups = std::setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr &&
                              *std::localeconv()->thousands_sep != 0;
  // setlocale returns null when the locale isn't installed. The Grouped row then still runs, but
  // snprintf prints bare digits and does less work than the engine, so this line tells the reader
  // how to take that ratio.
  std::printf("snprintf %s digits for the Grouped row\n",
              SnprintfGroups ? "groups" : "does not group");
  // Has to come before the text checks and the benchmarks, as both grow text buffers and give them
  // back with ReleasePool.
  hostpool::InstallHostPool();
  // On a mismatch the program ends with status 1 before anything is timed. If the first check
  // fails, the append texts aren't checked at all.
  if (!OutputsAgree(SnprintfGroups) || !AppendTextsAgree()) {
    return 1;
  }
  // The BENCHMARK_CAPTURE rows are registered before main starts, but the append rows only here,
  // so this must come before RunSpecifiedBenchmarks.
  RegisterAppendRows();
  benchmark::Initialize(&argc, argv);
  RatioReporter Reporter;
  // Passing the reporter replaces the library's default console output, and its Finalize adds the
  // ratio tables at the end.
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
