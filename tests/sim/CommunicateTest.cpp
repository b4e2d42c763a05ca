// Communicate calls and SmiManage in the model, with handlers of the host build called
// directly: the header in OS memory, which handlers the walk reaches as their statuses steer
// it, what a handler leaves in the message, and the rule for accesses past the message.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/MmGuids.h"
#include "sim/model/Communicate.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::CommunicateWindow;
using smmsim::OsAccess;
using smmsim::SimFirmware;
using smmsim::ViolationKind;

// Two handler types of the tests' own.
constexpr EFI_GUID TypeA = {
    0x5B0A3F8E, 0x1C2D, 0x4E6F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr EFI_GUID TypeB = {
    0x0D6C2A71, 0x9E3B, 0x4F10, {0xA4, 0x58, 0x7B, 0x21, 0xC6, 0x9D, 0x03, 0xE8}};
constexpr EFI_GUID TypeC = {
    0x3E8F1B26, 0x47A0, 0x4C9D, {0xB1, 0x6E, 0x92, 0x05, 0xD8, 0x7A, 0x4F, 0x13}};

TEST(RegistryGuid, ReadsTheThirtySixCharacterFormOnly) {
  // The first three groups are stored little-endian, the last two as written.
  const EFI_GUID Expected = {
      0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};
  for (const char* Text :
       {"c68ed8e2-9dc6-4cbd-9d94-db65acc5c332", "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"}) {
    const std::optional<EFI_GUID> Read = smmsim::ParseRegistryGuid(Text);
    ASSERT_TRUE(Read.has_value()) << Text;
    EXPECT_EQ(std::memcmp(&*Read, &Expected, sizeof(EFI_GUID)), 0) << Text;
  }
  const UINT8 Bytes[] = {0xE2, 0xD8, 0x8E, 0xC6, 0xC6, 0x9D, 0xBD, 0x4C,
                         0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32};
  EXPECT_EQ(std::memcmp(&Expected, Bytes, sizeof(Bytes)), 0);
  for (const char* Bad :
       {"", "c68ed8e2-9dc6-4cbd-9d94-db65acc5c33", "c68ed8e2-9dc6-4cbd-9d94-db65acc5c3320",
        "{c68ed8e2-9dc6-4cbd-9d94-db65acc5c332}", "c68ed8e2x9dc6-4cbd-9d94-db65acc5c332",
        "c68ed8e2-9dc6-4cbd-9d94-db65acc5c33g", "c68ed8e29dc64cbd9d94db65acc5c332xxxx",
        "c68ed8e2-9dc6-4cbd-9d94-db65acc5c33 "}) {
    EXPECT_FALSE(smmsim::ParseRegistryGuid(Bad).has_value()) << '"' << Bad << '"';
  }
}

TEST(CommunicateRule, FlagsAnAccessReachingPastTheMessageInsideTheRegion) {
  // A 16-byte message at 0x1018, after a 24-byte header at 0x1000, in a region ending at 0x2000.
  const CommunicateWindow Window{0x1018, 16, 0x2000};
  struct Case {
    const char* What;
    uint64_t Address;
    size_t Size;
    bool Write;
    std::optional<uint64_t> Offset;  // of the first byte past the message; none: allowed
  };
  const Case Cases[] = {
      {"the message's first byte", 0x1018, 1, false, std::nullopt},
      {"its last eight bytes", 0x1020, 8, true, std::nullopt},
      {"the header", 0x1000, 24, false, std::nullopt},
      {"the byte after it", 0x1028, 1, false, 0x10},
      {"a write further on", 0x1100, 4, true, 0xE8},
      {"a read straddling its end", 0x1024, 8, false, 0x10},
      {"from the header to past the message", 0x1000, 64, false, 0x10},
      {"an access of unknown size just past it", 0x1028, 0, true, 0x10},
      {"the region's last byte", 0x1FFF, 1, false, 0xFE7},
      {"OS memory after the region", 0x2000, 8, true, std::nullopt},
  };
  for (const Case& Each : Cases) {
    const std::optional<smmsim::Violation> Found =
        smmsim::PastMessage(OsAccess{0x7000, Each.Address, Each.Size, Each.Write}, Window);
    ASSERT_EQ(Found.has_value(), Each.Offset.has_value()) << Each.What;
    if (Found.has_value()) {
      EXPECT_EQ(Found->Rule, smmsim::IsolationRule::Pointer) << Each.What;
      EXPECT_EQ(Found->Kind,
                Each.Write ? ViolationKind::PastMessageWrite : ViolationKind::PastMessageRead)
          << Each.What;
      EXPECT_EQ(Found->Before, *Each.Offset) << Each.What;
      EXPECT_EQ(Found->Address, Window.Message + *Each.Offset) << Each.What;
      EXPECT_EQ(Found->After, 16U) << Each.What;
      EXPECT_EQ(Found->Rip, 0x7000U) << Each.What;
    }
  }
  // A span longer than the record's width holds is reported without its size.
  const std::optional<smmsim::Violation> Span =
      smmsim::PastMessage(OsAccess{0, 0x1018, 300, true}, Window);
  ASSERT_TRUE(Span.has_value());
  EXPECT_EQ(Span->Width, 0U);
  EXPECT_EQ(Span->Before, 0x10U);
  // An empty message: any byte after the header is past it.
  EXPECT_TRUE(smmsim::PastMessage(OsAccess{0, 0x1018, 1, false}, {0x1018, 0, 0x2000}));
  const smmsim::Violation Text = *smmsim::PastMessage(OsAccess{0, 0x1028, 4, false}, Window);
  EXPECT_EQ(
      smmsim::FormatViolation(Text, [](uint64_t Address) { return smmsim::HexText(Address); }),
      "pointer: read of 4 bytes at offset 0x10 of the communicate message (0x1028), past "
      "its 16 bytes");
}

// What the handlers of a test saw and do: each returns the next status of its list.
struct Seen {
  int Handler;
  const VOID* Context;
  VOID* CommBuffer;
  UINTN* CommBufferSize;
  UINTN Size;
};
std::vector<Seen> Calls;
std::vector<EFI_STATUS> Statuses[3];
size_t NextStatus[3] = {};

template <int Handler>
EFI_STATUS EFIAPI Steered(EFI_HANDLE, const VOID* Context, VOID* CommBuffer,
                          UINTN* CommBufferSize) {
  Calls.push_back({Handler, Context, CommBuffer, CommBufferSize,
                   CommBufferSize != nullptr ? *CommBufferSize : ~UINTN{0}});
  const std::vector<EFI_STATUS>& List = Statuses[Handler];
  return NextStatus[Handler] < List.size() ? List[NextStatus[Handler]++] : EFI_SUCCESS;
}

class Communicate : public testing::Test {
 protected:
  void SetUp() override {
    Calls.clear();
    for (size_t Index = 0; Index < 3; ++Index) {
      Statuses[Index].clear();
      NextStatus[Index] = 0;
    }
    ASSERT_EQ(Firmware.OsMemoryError(), "");
  }
  EFI_HANDLE Register(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Type) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Firmware.Smst()->SmiHandlerRegister(Handler, Type, &Handle), EFI_SUCCESS);
    return Handle;
  }
  std::vector<int> Order() const {
    std::vector<int> Handlers;
    Handlers.reserve(Calls.size());
    for (const Seen& Each : Calls) {
      Handlers.push_back(Each.Handler);
    }
    return Handlers;
  }
  SimFirmware Firmware;
};

TEST_F(Communicate, WritesTheHeaderAndHandsTheMessageToTheHandlersOfItsTypeOnly) {
  Register(Steered<0>, &TypeB);
  Register(Steered<1>, nullptr);
  Register(Steered<2>, &TypeA);
  const std::vector<uint8_t> Message = {1, 2, 3, 4, 5};
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, Message);
  ASSERT_EQ(Order(), std::vector<int>{2});
  const uint8_t* Region = Firmware.CommunicationRegion().data();
  ASSERT_NE(Region, nullptr);
  EXPECT_EQ(Region, Firmware.Os().Base());
  EXPECT_EQ(Calls[0].CommBuffer, Region + 24);
  EXPECT_EQ(Calls[0].Context, nullptr);
  EXPECT_EQ(Calls[0].Size, 5U);
  EXPECT_EQ(std::memcmp(Region, &TypeA, sizeof(EFI_GUID)), 0);
  UINTN Length = 0;
  std::memcpy(&Length, Region + 16, sizeof(Length));
  EXPECT_EQ(Length, 5U);
  EXPECT_EQ(std::memcmp(Region + 24, Message.data(), Message.size()), 0);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Smi.Description,
            "communicate 5B0A3F8E-1C2D-4E6F-8A9B-0C1D2E3F4A5B, 5-byte message");
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  ASSERT_TRUE(Result.Smi.Runs[0].Message.has_value());
  EXPECT_EQ(*Result.Smi.Runs[0].Message, Message);
}

// Writes its reply over the message and says it used 3 bytes of it.
EFI_STATUS EFIAPI Replies(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  auto* Bytes = static_cast<uint8_t*>(CommBuffer);
  for (UINTN Index = 0; Index < *CommBufferSize; ++Index) {
    Bytes[Index] = static_cast<uint8_t>(0xA0 + Index);
  }
  *CommBufferSize = 3;
  return EFI_SUCCESS;
}

TEST_F(Communicate, KeepsWhatTheHandlerLeftAndHandsTheSizeBackInTheHeader) {
  Register(Replies, &TypeA);
  // A call before it leaves a longer message: none of it is left for the next.
  Firmware.Communicate(TypeA, std::vector<uint8_t>(32, 0xEE));
  const smmsim::CommunicateResult Result =
      Firmware.Communicate(TypeA, std::vector<uint8_t>(4, 0x11));
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  const smmsim::HandlerRun& Run = Result.Smi.Runs[0];
  EXPECT_EQ(*Run.Message, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(Run.SizeLeft, 3U);
  const uint8_t* Region = Firmware.CommunicationRegion().data();
  UINTN Length = 0;
  std::memcpy(&Length, Region + 16, sizeof(Length));
  EXPECT_EQ(Length, 3U);
  EXPECT_EQ(Region[24 + 4], 0);
  EXPECT_EQ(Region[24 + 31], 0);
}

TEST_F(Communicate, AnEmptyMessageAndOneWithNoHandler) {
  Register(Steered<0>, &TypeA);
  const smmsim::CommunicateResult Empty = Firmware.Communicate(TypeA, {});
  ASSERT_EQ(Calls.size(), 1U);
  EXPECT_EQ(Calls[0].Size, 0U);
  EXPECT_EQ(Empty.Smi.Description,
            "communicate 5B0A3F8E-1C2D-4E6F-8A9B-0C1D2E3F4A5B, empty message");
  const smmsim::CommunicateResult None = Firmware.Communicate(TypeB, std::vector<uint8_t>{7});
  EXPECT_TRUE(None.Smi.Runs.empty());
  EXPECT_EQ(None.Status, EFI_NOT_FOUND);
}

TEST(CommunicateRegion, RefusesAMessageThatDoesNotFitAndCallsNoHandler) {
  smmsim::SimConfig Config;
  Config.Os.Size = 4096;
  SimFirmware Firmware(Config);
  EXPECT_EQ(Firmware.CommunicationRegion().size(), 4096U);
  EXPECT_EQ(smmsim::CommunicateMessageLimit(4096), 4072U);
  EXPECT_EQ(smmsim::CommunicateMessageLimit(smmsim::DefaultOsMemorySize), 65512U);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(Steered<0>, &TypeA, &Handle), EFI_SUCCESS);
  Calls.clear();
  const smmsim::CommunicateResult Fits = Firmware.Communicate(TypeA, std::vector<uint8_t>(4072));
  EXPECT_EQ(Fits.Smi.Runs.size(), 1U);
  const smmsim::CommunicateResult Refused = Firmware.Communicate(TypeA, std::vector<uint8_t>(4073));
  EXPECT_TRUE(Refused.Smi.Runs.empty());
  EXPECT_EQ(Refused.Status, EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(Firmware.Errors().size(), 1U);
  EXPECT_NE(Firmware.Errors()[0].find("does not fit"), std::string::npos);
}

constexpr EFI_STATUS Quiesced = EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
constexpr EFI_STATUS Pending = EFI_WARN_INTERRUPT_SOURCE_PENDING;
constexpr EFI_STATUS NotQuiesced = EFI_INTERRUPT_PENDING;

TEST_F(Communicate, TheWalkFollowsEachHandlersStatus) {
  struct Case {
    const char* What;
    bool Root;
    std::vector<EFI_STATUS> Returned;  // by handlers 0, 1 and 2, registered in that order
    std::vector<int> Reached;
    EFI_STATUS Result;
  };
  const Case Cases[] = {
      {"a GUID's first handler handles it",
       false,
       {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
       {0},
       EFI_SUCCESS},
      {"quiesced lets the others run",
       false,
       {Quiesced, Pending, EFI_NOT_FOUND},
       {0, 1, 2},
       EFI_SUCCESS},
      {"pending, then handled", false, {Pending, EFI_SUCCESS, EFI_SUCCESS}, {0, 1}, EFI_SUCCESS},
      {"only pending", false, {Pending, Pending, Pending}, {0, 1, 2}, Pending},
      {"not quiesced ends a GUID's walk",
       false,
       {Pending, NotQuiesced, EFI_SUCCESS},
       {0, 1},
       NotQuiesced},
      {"no handler takes it",
       false,
       {EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_ACCESS_DENIED},
       {0, 1, 2},
       EFI_NOT_FOUND},
      {"root handlers all run", true, {EFI_SUCCESS, EFI_SUCCESS, Pending}, {0, 1, 2}, EFI_SUCCESS},
      {"a root handler not quiesced",
       true,
       {EFI_SUCCESS, NotQuiesced, EFI_SUCCESS},
       {0, 1, 2},
       NotQuiesced},
      {"root, none takes it",
       true,
       {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
       {0, 1, 2},
       EFI_NOT_FOUND},
  };
  const EFI_GUID* Type = &TypeA;
  // Handlers of the other kind and type, which no walk below may reach.
  Register(Steered<0>, &TypeB);
  Register(Steered<0>, nullptr);
  Register(Steered<0>, &TypeA);
  Register(Steered<1>, &TypeA);
  Register(Steered<1>, nullptr);
  Register(Steered<2>, &TypeA);
  Register(Steered<2>, nullptr);
  for (const Case& Each : Cases) {
    Calls.clear();
    for (int Handler = 0; Handler < 3; ++Handler) {
      Statuses[Handler] = {Each.Returned[static_cast<size_t>(Handler)]};
      NextStatus[Handler] = 0;
    }
    UINTN Size = 8;
    uint8_t Buffer[8] = {};
    const UINT8 Context = 0;
    const EFI_STATUS Status =
        Firmware.Smst()->SmiManage(Each.Root ? nullptr : Type, &Context, Buffer, &Size);
    EXPECT_EQ(Order(), Each.Reached) << Each.What;
    EXPECT_EQ(Status, Each.Result) << Each.What;
    for (const Seen& Call : Calls) {
      EXPECT_EQ(Call.Context, &Context) << Each.What;
      EXPECT_EQ(Call.CommBuffer, Buffer) << Each.What;
      EXPECT_EQ(Call.CommBufferSize, &Size) << Each.What;
    }
    const smmsim::FirmwareCall& Logged = Firmware.Log().Calls().back();
    EXPECT_EQ(Logged.Service, smmsim::FirmwareService::SmiManage) << Each.What;
    EXPECT_EQ(Logged.Status, Each.Result) << Each.What;
  }
  // Without any handler of the type.
  Calls.clear();
  EXPECT_EQ(Firmware.Smst()->SmiManage(&TypeC, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Firmware.Log().Calls().back().Outcome, "no handler");
}

// Handlers that change the registrations while a walk runs: the first unregisters itself and
// the third and registers a fourth; only the second still runs in this walk.
EFI_HANDLE Third = nullptr;
EFI_HANDLE Own = nullptr;
EFI_STATUS EFIAPI Rearranges(EFI_HANDLE DispatchHandle, const VOID*, VOID*, UINTN*) {
  Calls.push_back({10, nullptr, nullptr, nullptr, 0});
  SimFirmware& Firmware = SimFirmware::Active();
  Own = DispatchHandle;
  EXPECT_EQ(Firmware.Smst()->SmiHandlerUnRegister(DispatchHandle), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Smst()->SmiHandlerUnRegister(Third), EFI_SUCCESS);
  EFI_HANDLE Fourth = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmiHandlerRegister(Steered<2>, &TypeA, &Fourth), EFI_SUCCESS);
  return Pending;
}

TEST_F(Communicate, AWalkSkipsWhatWasUnregisteredAndMissesWhatWasRegisteredDuringIt) {
  Register(Rearranges, &TypeA);
  Statuses[0] = {Pending, Pending};
  Register(Steered<0>, &TypeA);
  Third = Register(Steered<1>, &TypeA);
  const smmsim::CommunicateResult First = Firmware.Communicate(TypeA, {});
  EXPECT_EQ(Order(), (std::vector<int>{10, 0}));
  EXPECT_EQ(First.Status, Pending);
  Calls.clear();
  Firmware.Communicate(TypeA, {});
  EXPECT_EQ(Order(), (std::vector<int>{0, 2}));
}

// Calls SmiManage for type B from inside a handler of type A, with its own buffers.
UINT8 InnerBuffer[4] = {9, 9, 9, 9};
EFI_STATUS EFIAPI CallsManage(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  UINTN Size = sizeof(InnerBuffer);
  Calls.push_back({20, nullptr, nullptr, nullptr, 0});
  return SimFirmware::Active().Smst()->SmiManage(&TypeB, nullptr, InnerBuffer, &Size);
}

TEST_F(Communicate, AHandlerMayCallSmiManageForAnotherType) {
  Register(CallsManage, &TypeA);
  Register(Steered<1>, &TypeB);
  Statuses[1] = {Quiesced};
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, std::vector<uint8_t>{1});
  EXPECT_EQ(Order(), (std::vector<int>{20, 1}));
  ASSERT_EQ(Calls.size(), 2U);
  EXPECT_EQ(Calls[1].CommBuffer, InnerBuffer);
  EXPECT_EQ(Calls[1].Size, 4U);
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  EXPECT_EQ(Result.Smi.Runs[0].Status, EFI_SUCCESS);
  ASSERT_EQ(Result.Smi.Runs[0].Calls.size(), 1U);
  const smmsim::FirmwareCall& Inner = Result.Smi.Runs[0].Calls[0];
  EXPECT_EQ(Inner.Service, smmsim::FirmwareService::SmiManage);
  EXPECT_EQ(Inner.Status, EFI_SUCCESS);
  EXPECT_EQ(Inner.Arguments.rfind("type 0D6C2A71-9E3B-4F10-A458-7B21C69D03E8, context null,", 0),
            0U)
      << Inner.Arguments;
  EXPECT_TRUE(Inner.Arguments.ends_with(", size 4")) << Inner.Arguments;
  EXPECT_NE(Inner.Outcome.find("-> EFI_WARN_INTERRUPT_SOURCE_QUIESCED"), std::string::npos)
      << Inner.Outcome;
}

// Reports accesses as an engine would: one in the message, one just past it, one in the header
// and one further into OS memory.
std::vector<std::optional<smmsim::Violation>> Verdicts;
EFI_STATUS EFIAPI TouchesOsMemory(EFI_HANDLE, const VOID*, VOID* CommBuffer,
                                  UINTN* CommBufferSize) {
  SimFirmware& Firmware = SimFirmware::Active();
  const auto Message = reinterpret_cast<uintptr_t>(CommBuffer);
  const auto Os = reinterpret_cast<uintptr_t>(Firmware.Os().Base());
  for (const OsAccess& Access :
       {OsAccess{1, Message, 4, false}, OsAccess{2, Message + *CommBufferSize, 2, true},
        OsAccess{3, Message - 8, 8, false}, OsAccess{4, Os + 0x20000, 8, true}}) {
    Verdicts.push_back(Firmware.NoteOsAccess(Access));
  }
  return EFI_SUCCESS;
}

TEST_F(Communicate, OsMemoryAccessesAreListedAndOnlyThosePastTheMessageBreakTheRule) {
  Register(TouchesOsMemory, &TypeA);
  Verdicts.clear();
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, std::vector<uint8_t>(6));
  ASSERT_EQ(Verdicts.size(), 4U);
  EXPECT_FALSE(Verdicts[0].has_value());
  ASSERT_TRUE(Verdicts[1].has_value());
  EXPECT_EQ(Verdicts[1]->Kind, ViolationKind::PastMessageWrite);
  EXPECT_EQ(Verdicts[1]->Before, 6U);
  EXPECT_FALSE(Verdicts[2].has_value());
  EXPECT_FALSE(Verdicts[3].has_value());
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  const std::vector<OsAccess>& Listed = Result.Smi.Runs[0].OsAccesses;
  ASSERT_EQ(Listed.size(), 4U);
  EXPECT_EQ(Listed[1].Rip, 2U);
  EXPECT_EQ(Listed[1].Address - reinterpret_cast<uintptr_t>(Firmware.Os().Base()), 0x1EU);
  // Outside a communicate call the same region is plain OS memory.
  const auto Region = reinterpret_cast<uintptr_t>(Firmware.CommunicationRegion().data());
  EXPECT_FALSE(Firmware.NoteOsAccess(OsAccess{5, Region + 0x100, 8, true}).has_value());
}

// Stands for an engine running image code: its calls are direct calls here, each noted with
// the options it got; while one runs, the image is calling.
class FakeEngine : public smmsim::ImageMemoryAccess {
 public:
  bool InCall() const override { return Depth != 0; }
  bool NestsCalls() const override { return Nests; }
  bool MayPass(const void*, size_t) const override { return true; }
  std::pair<const void*, size_t> Stack() const override { return {nullptr, 0}; }
  bool Read(const void* Address, void* Into, size_t Size) const override {
    std::memcpy(Into, Address, Size);
    return true;
  }
  bool Write(void* Address, const void* From, size_t Size) const override {
    std::memcpy(Address, From, Size);
    return true;
  }
  int Depth = 0;
  bool Nests = true;
  std::vector<smmsim::ImageCallOptions> Options;
};

FakeEngine* Running = nullptr;
EFI_STATUS InnerStatus = EFI_SUCCESS;

// Type A's handler calls SmiManage for type B with a size of its own; type B's handler touches
// OS memory past the message (the communicate call's rule holds for it too).
EFI_STATUS EFIAPI Outer(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN*) {
  UINTN Size = 2;
  Calls.push_back({30, nullptr, CommBuffer, nullptr, 0});
  return SimFirmware::Active().Smst()->SmiManage(&TypeB, nullptr, CommBuffer, &Size);
}
EFI_STATUS EFIAPI Inner(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  Calls.push_back({31, nullptr, CommBuffer, CommBufferSize, *CommBufferSize});
  const auto Message = reinterpret_cast<uintptr_t>(CommBuffer);
  EXPECT_TRUE(SimFirmware::Active().NoteOsAccess(OsAccess{7, Message + 4, 1, true}).has_value());
  return InnerStatus;
}

class NestedManage : public Communicate {
 protected:
  void SetUp() override {
    Communicate::SetUp();
    Running = &Engine;
    Firmware.AttachEngine(&Engine);
    Firmware.SetImageCaller([](const void* Routine, std::array<uint64_t, 4> Arguments,
                               const smmsim::ImageCallOptions& Options) {
      Running->Options.push_back(Options);
      ++Running->Depth;
      smmsim::ImageCallOutcome Outcome;
      Outcome.Result = reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(const_cast<void*>(Routine))(
          std::bit_cast<EFI_HANDLE>(Arguments[0]), std::bit_cast<const VOID*>(Arguments[1]),
          std::bit_cast<VOID*>(Arguments[2]), std::bit_cast<UINTN*>(Arguments[3]));
      --Running->Depth;
      if (Routine == reinterpret_cast<const void*>(Inner)) {
        Outcome.Violations.push_back(smmsim::Violation{});  // as the engine found one
      }
      return Outcome;
    });
  }
  void TearDown() override {
    Firmware.SetImageCaller(nullptr);
    Firmware.AttachEngine(nullptr);
    Running = nullptr;
  }
  FakeEngine Engine;
};

TEST_F(NestedManage, TheHandlersItReachesRunNestedAndTheirFindingsAreTheCallers) {
  Register(Outer, &TypeA);
  Register(Inner, &TypeB);
  InnerStatus = EFI_SUCCESS;
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, std::vector<uint8_t>(4));
  ASSERT_EQ(Order(), (std::vector<int>{30, 31}));
  EXPECT_EQ(Calls[1].CommBuffer, Calls[0].CommBuffer);
  EXPECT_EQ(Calls[1].Size, 2U);
  ASSERT_EQ(Engine.Options.size(), 2U);
  // The outer call gets the dispatcher's size; the message is OS memory, passed as such by
  // no one. The nested call gets nothing but what the image handed SmiManage.
  EXPECT_EQ(Engine.Options[0].Passed.size(), 2U);
  EXPECT_EQ(Engine.Options[0].Untrusted.first, nullptr);
  EXPECT_TRUE(Engine.Options[1].Passed.empty());
  EXPECT_EQ(Engine.Options[1].Untrusted.first, nullptr);
  EXPECT_TRUE(Engine.Options[1].Isolated);
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  const smmsim::HandlerRun& Run = Result.Smi.Runs[0];
  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_EQ(Run.Call.Violations.size(), 1U);
  ASSERT_EQ(Run.OsAccesses.size(), 1U);
  EXPECT_EQ(Run.OsAccesses[0].Rip, 7U);
  ASSERT_EQ(Run.Calls.size(), 1U);
  EXPECT_EQ(Run.Calls[0].Service, smmsim::FirmwareService::SmiManage);
  EXPECT_EQ(Run.Calls[0].Status, EFI_SUCCESS);
  EXPECT_NE(Run.Calls[0].Outcome.find("(handle 2) -> EFI_SUCCESS"), std::string::npos)
      << Run.Calls[0].Outcome;
}

// Calls SmiManage for its own type, again and again.
EFI_STATUS EFIAPI Recurses(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN* CommBufferSize) {
  Calls.push_back({40, nullptr, nullptr, nullptr, 0});
  return SimFirmware::Active().Smst()->SmiManage(&TypeC, nullptr, CommBuffer, CommBufferSize);
}

TEST_F(NestedManage, RecursionEndsAtTheNestingLimit) {
  Register(Recurses, &TypeC);
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeC, {});
  // The communicate call's handler and 15 nested ones; the 16th SmiManage is refused. The
  // innermost handler returns that refusal, which no walk counts as handled.
  EXPECT_EQ(Calls.size(), 16U);
  EXPECT_EQ(Result.Smi.Runs.at(0).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Result.Status, EFI_NOT_FOUND);
  const std::vector<smmsim::FirmwareCall>& Logged = Firmware.Log().Calls();
  ASSERT_FALSE(Logged.empty());
  EXPECT_EQ(Logged.back().Outcome.rfind("nested 16 handlers deep", 0), 0U) << Logged.back().Outcome;
}

// Each writes one save-state register around the nested call: the outer handler RAX before
// it calls SmiManage for type B, whose handler writes RBX.
EFI_STATUS WriteRegister(EFI_SMM_SAVE_STATE_REGISTER Register, UINT64 Value) {
  VOID* Interface = nullptr;
  SimFirmware& Firmware = SimFirmware::Active();
  EXPECT_EQ(Firmware.Smst()->SmmLocateProtocol(&EfiSmmCpuProtocolGuid, nullptr, &Interface),
            EFI_SUCCESS);
  const auto* Cpu = static_cast<const EFI_SMM_CPU_PROTOCOL*>(Interface);
  return Cpu->WriteSaveState(Cpu, sizeof(Value), Register, 0, &Value);
}
EFI_STATUS EFIAPI WritesThenManages(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN*) {
  EXPECT_EQ(WriteRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX, 1), EFI_SUCCESS);
  UINTN Size = 0;
  return SimFirmware::Active().Smst()->SmiManage(&TypeB, nullptr, CommBuffer, &Size);
}
EFI_STATUS EFIAPI WritesRbx(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  return WriteRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX, 2);
}

TEST_F(NestedManage, TheCallersSaveStateWritesListThoseBeforeAndInsideTheNestedCall) {
  Register(WritesThenManages, &TypeA);
  Register(WritesRbx, &TypeB);
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, {});
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  const std::vector<smmsim::SaveStateWrite>& Writes = Result.Smi.Runs[0].SaveStateWrites;
  ASSERT_EQ(Writes.size(), 2U);
  EXPECT_EQ(Writes[0].Register, EFI_SMM_SAVE_STATE_REGISTER_RAX);
  EXPECT_EQ(Writes[1].Register, EFI_SMM_SAVE_STATE_REGISTER_RBX);
}

TEST_F(NestedManage, AnEngineThatCannotNestGetsEfiUnsupported) {
  Engine.Nests = false;
  Register(Outer, &TypeA);
  Register(Inner, &TypeB);
  const smmsim::CommunicateResult Result = Firmware.Communicate(TypeA, std::vector<uint8_t>(4));
  EXPECT_EQ(Order(), std::vector<int>{30});
  ASSERT_EQ(Result.Smi.Runs.size(), 1U);
  EXPECT_EQ(Result.Smi.Runs[0].Status, EFI_UNSUPPORTED);
  ASSERT_EQ(Result.Smi.Runs[0].Calls.size(), 1U);
  EXPECT_EQ(Result.Smi.Runs[0].Calls[0].Outcome,
            "the engine cannot call the image from inside a service");
}

}  // namespace
