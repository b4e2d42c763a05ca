// The simulated firmware as a driver meets it: its pool and the misuse it notices, SMM Access2,
// protocol lookup with absent protocols, registration checks and the contexts each
// dispatcher hands its handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "firmware/Guids.h"
#include "firmware/MmGuids.h"
#include "sim/inprocess/Isolation.h"
#include "sim/model/EventLog.h"
#include "sim/model/SimFirmware.h"

namespace {

using smmsim::FirmwareService;
using smmsim::SimConfig;
using smmsim::SimFirmware;
using smmsim::SimProtocol;
using smmsim::SmiKind;

// A refused allocation only records a test failure here, so the caller goes on with whatever the
// firmware left in Buffer, which starts out null. A caller that writes through the pointer has to
// check it first.
VOID* Allocate(SimFirmware& Firmware, UINTN Size) {
  VOID* Buffer = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer), EFI_SUCCESS);
  return Buffer;
}

TEST(SimPool, GivesAlignedDisjointBuffersInsideSmramFilledWithANonZeroByte) {
  SimFirmware Firmware;
  std::set<uintptr_t> Starts;
  uintptr_t PreviousEnd = 0;
  // Nothing is freed during the loop, so each new buffer has to lie at or above the end of the one
  // before it. The check against PreviousEnd therefore demands rising addresses as well as
  // disjoint ones.
  for (UINTN Size = 0; Size <= 40; ++Size) {
    auto* Buffer = static_cast<UINT8*>(Allocate(Firmware, Size));
    ASSERT_NE(Buffer, nullptr);
    const auto Start = reinterpret_cast<uintptr_t>(Buffer);
    EXPECT_EQ(Start % smmsim::SmramPool::Alignment, 0U);
    EXPECT_TRUE(Firmware.Pool().Contains(Buffer));
    EXPECT_GE(Start, PreviousEnd) << "size " << Size;
    PreviousEnd = Start + Size;
    // For size 0 this loop has no byte to look at; that round checks only the address.
    for (UINTN Index = 0; Index < Size; ++Index) {
      EXPECT_EQ(Buffer[Index], smmsim::SmramPool::AllocatedFill);
    }
    Starts.insert(Start);
  }
  // Sizes 0 to 40 make 41 buffers. The comparison with PreviousEnd would let an empty buffer share
  // its address with the next one, because its end equals its start; counting distinct starts
  // rules that out.
  EXPECT_EQ(Starts.size(), 41U);
}

TEST(SimPool, ReusesAndMergesFreedBlocks) {
  SimFirmware Firmware;
  VOID* First = Allocate(Firmware, 100);
  VOID* Second = Allocate(Firmware, 100);
  // Guard lies behind Second, so the free rest of the pool cannot join the freed pair. A 200-byte
  // request then fits at First only if the two 100-byte blocks, with the header between them, have
  // become one.
  VOID* Guard = Allocate(Firmware, 8);
  EXPECT_EQ(Firmware.Smst()->SmmFreePool(First), EFI_SUCCESS);
  EXPECT_EQ(Firmware.Smst()->SmmFreePool(Second), EFI_SUCCESS);
  // The two freed neighbours form one block that now holds a larger buffer.
  EXPECT_EQ(Allocate(Firmware, 200), First);
  EXPECT_NE(Guard, nullptr);
  EXPECT_TRUE(Firmware.Errors().empty());
}

TEST(SimPool, FillsBothRangesThenRefuses) {
  SimFirmware Firmware;
  size_t InSecond = 0;
  VOID* Buffer = nullptr;
  // Each range is 64 KiB and each buffer needs its header besides its 4096 bytes, so a range holds
  // fewer than 16 of them and the loop ends soon. Its last call is the refused one.
  while (Firmware.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 4096, &Buffer) == EFI_SUCCESS) {
    // The comparison adds 1 for a buffer at or above the start of the second range, which is the
    // higher of the two, and 0 for one in the first.
    InSecond += reinterpret_cast<UINT64>(Buffer) >= Firmware.SmramDescriptors()[1].CpuStart;
  }
  EXPECT_GT(InSecond, 0U);
  // The call that ended the loop is the newest entry in the log, so no other firmware call may
  // come between the loop and this line.
  const smmsim::FirmwareCall Refused = Firmware.Log().Calls().back();
  EXPECT_EQ(Refused.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Refused.Outcome, "no free block that large");
}

TEST(SimPool, RefusesAfterTheAllocationLimitAndBadArguments) {
  SimConfig Config;
  // The limit counts allocations that succeed: the first two requests below pass and the third
  // meets EFI_OUT_OF_RESOURCES, although the pool still has plenty of room.
  Config.Faults.PoolAllocationLimit = 2;
  SimFirmware Firmware(Config);
  EFI_SMM_SYSTEM_TABLE2& Smst = *Firmware.Smst();
  VOID* Buffer = nullptr;
  EXPECT_EQ(Smst.SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(Smst.SmmAllocatePool(5, 8, &Buffer), EFI_SUCCESS);  // runtime-services code
  EXPECT_EQ(Smst.SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Smst.SmmAllocatePool(4, 8, &Buffer), EFI_INVALID_PARAMETER);  // boot-services data
  // The limit is already used up at this point, so getting EFI_INVALID_PARAMETER here and one line
  // above also shows that arguments are judged before the limit.
  EXPECT_EQ(Smst.SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

// One wrong use of a pool and the trace it must leave. Misuse is a plain function pointer, so the
// lambdas in the table cannot capture anything and reach the firmware through their parameter
// alone.
struct MisuseCase {
  const char* Name;
  void (*Misuse)(SimFirmware& Firmware);
  FirmwareService Service;
  EFI_STATUS Status;
  // Null means the message text is not compared; exactly one error must still be recorded.
  const char* Error;
};

TEST(SimPool, RecordsEveryMisuseAsAnError) {
  // The addresses in the messages hold because each case starts with a fresh firmware. The first
  // buffer lies at smram+0x10, behind a 16-byte header, and a second one after 16 bytes of data at
  // smram+0x30: 0x10 + 0x10 for the data, + 0x10 for the next header.
  const MisuseCase Cases[] = {
      {"double free",
       [](SimFirmware& F) {
         VOID* Buffer = Allocate(F, 8);
         F.Smst()->SmmFreePool(Buffer);
         F.Smst()->SmmFreePool(Buffer);
       },
       FirmwareService::SmmFreePool, EFI_INVALID_PARAMETER, "SmmFreePool(smram+0x10): double free"},
      {"free of an address inside a buffer",
       [](SimFirmware& F) { F.Smst()->SmmFreePool(static_cast<UINT8*>(Allocate(F, 64)) + 16); },
       FirmwareService::SmmFreePool, EFI_INVALID_PARAMETER,
       "SmmFreePool(smram+0x20): not a buffer the SMM pool gave out"},
      {"SMM free of null", [](SimFirmware& F) { F.Smst()->SmmFreePool(nullptr); },
       FirmwareService::SmmFreePool, EFI_INVALID_PARAMETER,
       "SmmFreePool(null): not a buffer the SMM pool gave out"},
      {"overrun into the next block's header",
       [](SimFirmware& F) {
         auto* First = static_cast<UINT8*>(Allocate(F, 16));
         VOID* Second = Allocate(F, 16);
         // First has 16 bytes, so the last 8 of these 24 land in the header at smram+0x20, right
         // before Second. Freeing Second still succeeds, and the damage shows only in the recorded
         // error.
         std::memset(First, 0, 24);
         F.Smst()->SmmFreePool(Second);
       },
       FirmwareService::SmmFreePool, EFI_SUCCESS,
       "SmmFreePool(smram+0x30): its block header had been overwritten"},
      {"boot free of an SMRAM buffer",
       [](SimFirmware& F) { F.SystemTable()->BootServices->FreePool(Allocate(F, 8)); },
       FirmwareService::FreePool, EFI_INVALID_PARAMETER,
       "FreePool(smram+0x10): an SMRAM buffer, not a boot-services one"},
      {"boot free of a freed buffer",
       [](SimFirmware& F) {
         VOID* Buffer = F.AllocateBootPool(8);
         F.SystemTable()->BootServices->FreePool(Buffer);
         F.SystemTable()->BootServices->FreePool(Buffer);
       },
       FirmwareService::FreePool, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const MisuseCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    SimFirmware Firmware;
    Case.Misuse(Firmware);
    // The misuse has to be the last service a case calls, because only the newest log entry is
    // compared with Service and Status.
    const smmsim::FirmwareCall Last = Firmware.Log().Calls().back();
    EXPECT_EQ(Last.Service, Case.Service);
    EXPECT_EQ(Last.Status, Case.Status);
    // This has to hold before Errors()[0] is read. Being an ASSERT, it ends the whole test when it
    // fails, so the cases after it do not run.
    ASSERT_EQ(Firmware.Errors().size(), 1U);
    if (Case.Error != nullptr) {
      EXPECT_EQ(Firmware.Errors()[0], Case.Error);
    }
  }
}

TEST(SimSmmAccess, GetCapabilitiesReportsTheNeededSizeThenTheDescriptors) {
  SimFirmware Firmware;
  EFI_SMM_ACCESS2_PROTOCOL* Access = nullptr;
  ASSERT_EQ(Firmware.SystemTable()->BootServices->LocateProtocol(
                &EfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID**>(&Access)),
            EFI_SUCCESS);
  // One entry more than the firmware has ranges, so that a call given the larger buffer can be
  // seen to leave the third entry alone.
  EFI_SMRAM_DESCRIPTOR Map[3] = {};
  struct Case {
    const char* Name;
    UINTN Size;
    EFI_STATUS Status;
    // What the call must leave in the size: 64 bytes, two descriptors of 32, even when the caller
    // offered more. It is not looked at when NullSize is set.
    UINTN SizeAfter;
    bool NullSize;
    bool NullMap;
  };
  // The two cases without a map show the order of the checks: a size that is too small is answered
  // with the needed size even when the map is null, and only a sufficient size makes the null map
  // an invalid parameter.
  const Case Cases[] = {
      {"size 0, no map", 0, EFI_BUFFER_TOO_SMALL, 64, false, true},
      {"one byte short", 63, EFI_BUFFER_TOO_SMALL, 64, false, false},
      {"exact size", 64, EFI_SUCCESS, 64, false, false},
      {"larger buffer", sizeof(Map), EFI_SUCCESS, 64, false, false},
      {"large enough size but no map", 64, EFI_INVALID_PARAMETER, 64, false, true},
      {"no size", 0, EFI_INVALID_PARAMETER, 0, true, false},
  };
  for (const Case& One : Cases) {
    SCOPED_TRACE(One.Name);
    // Cleared for each case, so descriptors copied by an earlier success cannot satisfy the
    // comparison in a later one.
    std::memset(Map, 0, sizeof(Map));
    UINTN Size = One.Size;
    EXPECT_EQ(Access->GetCapabilities(Access, One.NullSize ? nullptr : &Size,
                                      One.NullMap ? nullptr : Map),
              One.Status);
    if (!One.NullSize) {
      EXPECT_EQ(Size, One.SizeAfter);
    }
    if (One.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(Map, Firmware.SmramDescriptors().data(), 64), 0);
      // The third entry is still zero after a success, also when the size passed in covered all
      // three entries.
      EXPECT_EQ(Map[2].PhysicalSize, 0U);
    }
  }
  // Two ranges with a gap between them, each with the physical and CPU address equal.
  const std::vector<EFI_SMRAM_DESCRIPTOR>& Ranges = Firmware.SmramDescriptors();
  ASSERT_EQ(Ranges.size(), 2U);
  // Strictly greater: ranges that merely touched would fail, since there would be no gap.
  EXPECT_GT(Ranges[1].CpuStart, Ranges[0].CpuStart + Ranges[0].PhysicalSize);
  for (const EFI_SMRAM_DESCRIPTOR& Range : Ranges) {
    EXPECT_EQ(Range.PhysicalStart, Range.CpuStart);
    EXPECT_EQ(Range.PhysicalSize, 64U * 1024);
  }
}

struct LocateCase {
  const EFI_GUID* Guid;
  SimProtocol Protocol;
  bool BootServices;  // found through the boot services, otherwise through the SMST
};

const LocateCase LocateCases[] = {
    {&EfiSmmBase2ProtocolGuid, SimProtocol::SmmBase2, true},
    {&EfiSmmAccess2ProtocolGuid, SimProtocol::SmmAccess2, true},
    {&EfiSmmSwDispatch2ProtocolGuid, SimProtocol::SwDispatch, false},
    {&EfiSmmSxDispatch2ProtocolGuid, SimProtocol::SxDispatch, false},
    {&AuxiliaryDispatchProtocolGuid, SimProtocol::AuxiliaryDispatch, false},
    {&EfiSmmCpuProtocolGuid, SimProtocol::MmCpu, false},
};

VOID* LocateIn(SimFirmware& Firmware, const LocateCase& Case, EFI_STATUS* Status) {
  // Both lookup functions have the same signature, so one variable can hold either and the call
  // below is the same for both databases.
  const auto Locate = Case.BootServices ? Firmware.SystemTable()->BootServices->LocateProtocol
                                        : Firmware.Smst()->SmmLocateProtocol;
  // Starts as a valid non-null address, so a null result proves that the firmware wrote null and
  // did not just leave the variable untouched.
  VOID* Interface = &Firmware;
  *Status = Locate(Case.Guid, nullptr, &Interface);
  return Interface;
}

// Faults that firmware may show for a protocol it has: success with a null interface, and a
// warning with a usable one.
TEST(SimProtocols, AFoundProtocolCanComeBackNullOrWithAWarning) {
  // Error statuses have the top bit set. 5 leaves it clear, so it is a warning and the interface
  // must still be usable.
  constexpr EFI_STATUS StaleData = 5;
  for (const LocateCase& Case : LocateCases) {
    SCOPED_TRACE(smmsim::ProtocolName(*Case.Guid));
    {
      SimConfig Config;
      // Faults are set on the configuration before the firmware is built from it, here and in the
      // other tests.
      Config.Faults.LocateAsNull(Case.Protocol);
      SimFirmware Firmware(Config);
      EFI_STATUS Status = EFI_LOAD_ERROR;
      EXPECT_EQ(LocateIn(Firmware, Case, &Status), nullptr);
      EXPECT_EQ(Status, EFI_SUCCESS);
    }
    {
      SimConfig Config;
      Config.Faults.LocateWithStatus(Case.Protocol, StaleData);
      SimFirmware Firmware(Config);
      EFI_STATUS Status = EFI_LOAD_ERROR;
      EXPECT_NE(LocateIn(Firmware, Case, &Status), nullptr);
      EXPECT_EQ(Status, StaleData);
    }
  }
}

TEST(SimProtocols, EachProtocolIsFoundWhereDriversLookAndAbsentWhenSwitchedOff) {
  for (const LocateCase& Case : LocateCases) {
    for (const bool Absent : {false, true}) {
      SCOPED_TRACE(smmsim::ProtocolName(*Case.Guid) + (Absent ? " absent" : " present"));
      SimConfig Config;
      if (Absent) {
        Config.Faults.MakeAbsent(Case.Protocol);
      }
      SimFirmware Firmware(Config);
      const auto Boot = Firmware.SystemTable()->BootServices->LocateProtocol;
      const auto Smm = Firmware.Smst()->SmmLocateProtocol;
      VOID* Interface = &Firmware;
      const EFI_STATUS Status = (Case.BootServices ? Boot : Smm)(Case.Guid, nullptr, &Interface);
      EXPECT_EQ(Status, Absent ? EFI_NOT_FOUND : EFI_SUCCESS);
      // Both outcomes in one line: a present protocol must give a non-null interface, and an
      // absent one must overwrite the preset address with null.
      EXPECT_EQ(Interface == nullptr, Absent);
      // Each protocol lives in one database only.
      VOID* Elsewhere = &Firmware;
      // The choice is the reverse of the one above, so this asks the other database. It must
      // answer not found whether or not the protocol is switched off.
      EXPECT_EQ((Case.BootServices ? Smm : Boot)(Case.Guid, nullptr, &Elsewhere), EFI_NOT_FOUND);
      EXPECT_EQ(Elsewhere, nullptr);
    }
  }
}

// What the last handler call received.
struct ReceivedCall {
  EFI_HANDLE Handle;
  const VOID* Context;
  // The pointers are kept to be compared with null. What they pointed to is copied into the fields
  // below while the handler runs, so the checks need not read through them after the SMI has
  // ended.
  VOID* CommBuffer;
  UINTN* CommBufferSize;
  std::vector<UINT8> ContextBytes;
  EFI_SMM_SW_CONTEXT SwContext;
  UINTN Size;
};
// Handlers are plain functions without a pointer to test state, so they report through this
// global. Each step that reads it clears it first, which makes index 0 the first handler run by
// that SMI.
std::vector<ReceivedCall> Received;

// A handler is told where its context is but not how long it is, so the length is fixed at compile
// time: 8 bytes for the software and sleep-state contexts, 12 for the auxiliary one, 0 for
// handlers registered directly with the SMST.
template <size_t ContextSize>
EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE Handle, const VOID* Context, VOID* CommBuffer,
                                   UINTN* CommBufferSize) {
  ReceivedCall Call{Handle, Context, CommBuffer, CommBufferSize, {}, {}, 0};
  if (Context != nullptr) {
    const auto* Bytes = static_cast<const UINT8*>(Context);
    Call.ContextBytes.assign(Bytes, Bytes + ContextSize);
  }
  if (CommBuffer != nullptr) {
    // A communication buffer is read as a software-SMI context whichever dispatcher passed it. Use
    // this handler only where a non-null buffer holds at least that many bytes.
    std::memcpy(&Call.SwContext, CommBuffer, sizeof(Call.SwContext));
  }
  Call.Size = CommBufferSize != nullptr ? *CommBufferSize : 0;
  Received.push_back(Call);
  return EFI_SUCCESS;
}

// Leaves non-zero bytes in the stack below the caller's frame, where a later call's locals lie.
__attribute__((noinline)) void DirtyTheStack() {
  volatile UINT8 Bytes[8192];
  for (size_t Index = 0; Index < sizeof(Bytes); ++Index) {
    Bytes[Index] = 0xAB;
  }
}

// The cast is unchecked, so Protocol has to be the interface type that belongs to Guid. A failed
// lookup is recorded but does not stop the calling test.
template <typename Protocol>
Protocol* LocateSmm(SimFirmware& Firmware, const EFI_GUID& Guid) {
  VOID* Interface = nullptr;
  EXPECT_EQ(Firmware.Smst()->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  return static_cast<Protocol*>(Interface);
}

TEST(SimDispatch, EachDispatcherHandsItsHandlersTheirContexts) {
  SimFirmware Firmware;
  auto* Sw = LocateSmm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSwDispatch2ProtocolGuid);
  auto* Sx = LocateSmm<EFI_SMM_SX_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSxDispatch2ProtocolGuid);
  auto* Aux = LocateSmm<AUXILIARY_DISPATCH_PROTOCOL>(Firmware, AuxiliaryDispatchProtocolGuid);
  EFI_HANDLE SwHandle = nullptr, SecondSwHandle = nullptr, SxHandle = nullptr, AuxHandle = nullptr,
             RootHandle = nullptr, TypedHandle = nullptr;
  EFI_SMM_SW_REGISTER_CONTEXT SwContext = {0x42};
  ASSERT_EQ(Sw->Register(Sw, RecordingHandler<8>, &SwContext, &SwHandle), EFI_SUCCESS);
  ASSERT_EQ(Sw->Register(Sw, RecordingHandler<8>, &SwContext, &SecondSwHandle), EFI_SUCCESS);
  const EFI_SMM_SX_REGISTER_CONTEXT SxContext = {SxS4, SxExit};
  ASSERT_EQ(Sx->Register(Sx, RecordingHandler<8>, &SxContext, &SxHandle), EFI_SUCCESS);
  const AUXILIARY_DISPATCH_REGISTER_CONTEXT AuxContext = MakeAuxiliaryContext(1, 2, 3);
  ASSERT_EQ(Aux->Register(Aux, RecordingHandler<12>, &AuxContext, &AuxHandle), EFI_SUCCESS);
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(RecordingHandler<0>, nullptr, &RootHandle),
            EFI_SUCCESS);
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(RecordingHandler<0>, &EfiSmmBase2ProtocolGuid,
                                                &TypedHandle),
            EFI_SUCCESS);
  EXPECT_EQ(Firmware.Registrations().size(), 6U);

  Received.clear();
  DirtyTheStack();
  EXPECT_EQ(Firmware.RaiseSoftwareSmi(0x42).Runs.size(), 2U);
  ASSERT_EQ(Received.size(), 2U);
  EXPECT_EQ(Received[0].Handle, SwHandle);
  EXPECT_EQ(Received[1].Handle, SecondSwHandle);
  EXPECT_EQ(Received[0].ContextBytes, (std::vector<UINT8>{0x42, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Received[0].SwContext.CommandPort, 0x42);
  EXPECT_EQ(Received[0].Size, sizeof(EFI_SMM_SW_CONTEXT));
  // Every byte is the context's, its padding included: none carries the simulator's stack.
  UINT8 ContextBytes[sizeof(EFI_SMM_SW_CONTEXT)];
  std::memcpy(ContextBytes, &Received[0].SwContext, sizeof(ContextBytes));
  const UINT8 Expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(ContextBytes, Expected, sizeof(Expected)), 0);

  Received.clear();
  EXPECT_TRUE(Firmware.RaiseSleepState(SxS4, SxEntry).Runs.empty());
  ASSERT_EQ(Firmware.RaiseSleepState(SxS4, SxExit).Runs.size(), 1U);
  ASSERT_EQ(Received.size(), 1U);
  EXPECT_EQ(Received[0].Handle, SxHandle);
  EXPECT_EQ(Received[0].ContextBytes, (std::vector<UINT8>{4, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Received[0].CommBuffer, nullptr);
  EXPECT_EQ(Received[0].CommBufferSize, nullptr);

  Received.clear();
  ASSERT_EQ(Firmware.RaiseAuxiliaryEvent().Runs.size(), 1U);
  EXPECT_EQ(Received[0].Handle, AuxHandle);
  EXPECT_EQ(Received[0].ContextBytes, (std::vector<UINT8>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));

  // A handler registered with a type is not a root handler.
  Received.clear();
  ASSERT_EQ(Firmware.RaiseRootSmi().Runs.size(), 1U);
  EXPECT_EQ(Received[0].Handle, RootHandle);
  EXPECT_EQ(Received[0].Context, nullptr);
  EXPECT_EQ(Received[0].CommBuffer, nullptr);
  EXPECT_EQ(Firmware.SmiHistory().size(), 5U);
}

TEST(SimDispatch, RegistrationsAreCheckedAndFailWhenSwitchedOn) {
  SimConfig Config;
  Config.Faults.FailRegister(smmsim::SimDispatcher::Auxiliary, EFI_DEVICE_ERROR);
  SimFirmware Firmware(Config);
  auto* Sw = LocateSmm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSwDispatch2ProtocolGuid);
  auto* Sx = LocateSmm<EFI_SMM_SX_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSxDispatch2ProtocolGuid);
  auto* Aux = LocateSmm<AUXILIARY_DISPATCH_PROTOCOL>(Firmware, AuxiliaryDispatchProtocolGuid);
  EFI_HANDLE Handle = nullptr;
  // One above 0xFF, the largest value a single byte can hold.
  EFI_SMM_SW_REGISTER_CONTEXT TooLarge = {0x100};
  EXPECT_EQ(Sw->Register(Sw, RecordingHandler<8>, &TooLarge, &Handle), EFI_INVALID_PARAMETER);
  EFI_SMM_SW_REGISTER_CONTEXT Valid = {0x10};
  EXPECT_EQ(Sw->Register(Sw, nullptr, &Valid, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sw->Register(Sw, RecordingHandler<8>, &Valid, nullptr), EFI_INVALID_PARAMETER);
  // All ones asks for a free value, written back into the context.
  EFI_SMM_SW_REGISTER_CONTEXT Any = {~UINTN{0}};
  EXPECT_EQ(Sw->Register(Sw, RecordingHandler<8>, &Valid, &Handle), EFI_SUCCESS);
  EXPECT_EQ(Sw->Register(Sw, RecordingHandler<8>, &Any, &Handle), EFI_SUCCESS);
  // With only 0x10 taken, the search gives 1, so 0 is passed over although nothing uses it.
  // Register writes to the context, which is why the software contexts are not const.
  EXPECT_EQ(Any.SwSmiInputValue, 1U);
  // Each context has one wrong field: 6 is one past sleep type S5, and 2 is one past the exit
  // phase.
  const EFI_SMM_SX_REGISTER_CONTEXT BadType = {6, SxEntry};
  const EFI_SMM_SX_REGISTER_CONTEXT BadPhase = {SxS3, 2};
  EXPECT_EQ(Sx->Register(Sx, RecordingHandler<8>, &BadType, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sx->Register(Sx, RecordingHandler<8>, &BadPhase, &Handle), EFI_INVALID_PARAMETER);
  const AUXILIARY_DISPATCH_REGISTER_CONTEXT AuxContext = MakeAuxiliaryContext(5, 0, 48);
  // The successful registrations above left a handle here. Clearing it lets the check below show
  // that a failed Register hands none out.
  Handle = nullptr;
  EXPECT_EQ(Aux->Register(Aux, RecordingHandler<12>, &AuxContext, &Handle), EFI_DEVICE_ERROR);
  EXPECT_EQ(Handle, nullptr);
  // Only Valid and Any are counted; the refused registrations leave no entry.
  EXPECT_EQ(Firmware.Registrations().size(), 2U);
  EXPECT_EQ(Firmware.Log().Calls().back().Service, FirmwareService::AuxiliaryDispatchRegister);
  EXPECT_EQ(Firmware.Log().Calls().back().Outcome, "failure switched on");
}

// UnRegister (the dispatchers' and the SMST's SmiHandlerUnRegister) takes back a live handle
// its own registration service gave, once; anything else, null included, is misuse.
TEST(SimDispatch, UnRegisterTakesBackEachOfItsOwnHandlesOnce) {
  SimFirmware Firmware;
  auto* Sw = LocateSmm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSwDispatch2ProtocolGuid);
  auto* Sx = LocateSmm<EFI_SMM_SX_DISPATCH2_PROTOCOL>(Firmware, EfiSmmSxDispatch2ProtocolGuid);
  EFI_SMM_SYSTEM_TABLE2* Smst = Firmware.Smst();
  ASSERT_NE(Smst->SmiHandlerUnRegister, nullptr);
  EFI_HANDLE SwHandle = nullptr, SxHandle = nullptr, RootHandle = nullptr;
  EFI_SMM_SW_REGISTER_CONTEXT SwContext = {0x42};
  ASSERT_EQ(Sw->Register(Sw, RecordingHandler<8>, &SwContext, &SwHandle), EFI_SUCCESS);
  const EFI_SMM_SX_REGISTER_CONTEXT SxContext = {SxS3, SxEntry};
  ASSERT_EQ(Sx->Register(Sx, RecordingHandler<8>, &SxContext, &SxHandle), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmiHandlerRegister(RecordingHandler<8>, nullptr, &RootHandle), EFI_SUCCESS);

  enum class Through : uint8_t { Software, SleepState, Smst };
  struct UnRegisterCase {
    const char* Name;
    Through Service;
    EFI_HANDLE Handle;
    EFI_STATUS Status;
    const char* Misuse;  // the error the firmware records; null for none
  };
  const UnRegisterCase Cases[] = {
      {"a handle of the other dispatcher", Through::SleepState, SwHandle, EFI_INVALID_PARAMETER,
       "SxDispatch2.UnRegister(handle 1): a handle of another dispatcher"},
      {"a dispatcher's handle through the SMST", Through::Smst, SwHandle, EFI_INVALID_PARAMETER,
       "SmiHandlerUnRegister(handle 1): a handle of another dispatcher"},
      {"a root handle through a dispatcher", Through::Software, RootHandle, EFI_INVALID_PARAMETER,
       "SwDispatch2.UnRegister(handle 3): a handle of another dispatcher"},
      {"its own handle", Through::Software, SwHandle, EFI_SUCCESS, nullptr},
      {"the same handle again", Through::Software, SwHandle, EFI_INVALID_PARAMETER,
       "SwDispatch2.UnRegister(handle 1): already unregistered"},
      {"a handle it never gave", Through::Software, &Firmware, EFI_INVALID_PARAMETER,
       "not a handle this firmware gave"},
      {"a null handle through the SMST", Through::Smst, nullptr, EFI_INVALID_PARAMETER,
       "SmiHandlerUnRegister(null): not a handle this firmware gave"},
      {"the sleep-state handle", Through::SleepState, SxHandle, EFI_SUCCESS, nullptr},
      {"the root handle", Through::Smst, RootHandle, EFI_SUCCESS, nullptr},
      {"the root handle again", Through::Smst, RootHandle, EFI_INVALID_PARAMETER,
       "SmiHandlerUnRegister(handle 3): already unregistered"},
  };
  for (const UnRegisterCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Firmware.ClearErrors();
    const EFI_STATUS Status = Case.Service == Through::Software ? Sw->UnRegister(Sw, Case.Handle)
                              : Case.Service == Through::SleepState
                                  ? Sx->UnRegister(Sx, Case.Handle)
                                  : Smst->SmiHandlerUnRegister(Case.Handle);
    EXPECT_EQ(Status, Case.Status);
    if (Case.Misuse == nullptr) {
      EXPECT_TRUE(Firmware.Errors().empty()) << ::testing::PrintToString(Firmware.Errors());
    } else {
      ASSERT_EQ(Firmware.Errors().size(), 1U);
      EXPECT_NE(Firmware.Errors()[0].find(Case.Misuse), std::string::npos) << Firmware.Errors()[0];
    }
  }
  // All are kept in the record, and no SMI reaches them.
  ASSERT_EQ(Firmware.Registrations().size(), 3U);
  for (const auto& Registration : Firmware.Registrations()) {
    EXPECT_TRUE(Registration.Unregistered);
  }
  EXPECT_TRUE(Firmware.RaiseSoftwareSmi(0x42).Runs.empty());
  EXPECT_TRUE(Firmware.RaiseSleepState(SxS3, SxEntry).Runs.empty());
  EXPECT_TRUE(Firmware.RaiseRootSmi().Runs.empty());
}

// With an engine attached, a registered handler that points outside the image (at the
// simulator's own code, say) goes to the engine like any other and never runs in this process.
TEST(SimDispatch, WithAnEngineEveryHandlerGoesToTheEngine) {
  SimFirmware Firmware;
  std::vector<const void*> Routed;
  Firmware.SetImageCaller(
      [&Routed](const void* Routine, std::array<uint64_t, 4>, const smmsim::ImageCallOptions&) {
        Routed.push_back(Routine);
        smmsim::ImageCallOutcome Outcome;
        Outcome.Stopped = true;
        return Outcome;
      });
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(RecordingHandler<0>, nullptr, &Handle),
            EFI_SUCCESS);
  Received.clear();
  const smmsim::SmiRecord Smi = Firmware.RaiseRootSmi();
  EXPECT_TRUE(Received.empty()) << "the handler ran in the simulator's process";
  ASSERT_EQ(Routed.size(), 1U);
  EXPECT_EQ(Routed[0], reinterpret_cast<const void*>(RecordingHandler<0>));
  ASSERT_EQ(Smi.Runs.size(), 1U);
  EXPECT_TRUE(Smi.Runs[0].Call.Stopped);
}

TEST(SimNames, AddressesPrintAsOffsetsIntoWhatTheyBelongTo) {
  SimFirmware Firmware;
  static UINT8 FakeImage[0x100];
  Firmware.SetImageRange(FakeImage, sizeof(FakeImage));
  VOID* Smram = Allocate(Firmware, 8);
  auto* Boot = static_cast<UINT8*>(Firmware.AllocateBootPool(8));
  EXPECT_EQ(Firmware.DescribeAddress(nullptr), "null");
  EXPECT_EQ(Firmware.DescribeAddress(FakeImage + 0x42), "image+0x42");
  // One past the end no longer belongs to the image, so the address is printed as a plain number.
  // Only its prefix is compared because the value depends on where the array was loaded.
  EXPECT_EQ(Firmware.DescribeAddress(FakeImage + sizeof(FakeImage)).substr(0, 2), "0x");
  EXPECT_EQ(Firmware.DescribeAddress(Smram), "smram+0x10");
  EXPECT_EQ(Firmware.DescribeAddress(Boot + 3), "bootpool#1+0x3");
  // The newest log entry is the SMM allocation, although the boot buffer was allocated after it:
  // AllocateBootPool does not appear as a firmware call.
  EXPECT_EQ(smmsim::FormatCall(Firmware.Log().Calls().back()),
            "SmmAllocatePool(EfiRuntimeServicesData, 8) -> EFI_SUCCESS: smram+0x10");
}

// Set by the handler below and read after the SMI. The test only does arithmetic on the address
// and never reads the memory behind it.
VOID* LastCommBuffer = nullptr;
EFI_STATUS EFIAPI KeepsCommBuffer(EFI_HANDLE, const VOID*, VOID* CommBuffer, UINTN*) {
  LastCommBuffer = CommBuffer;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Returns(UINT64, UINT64, UINT64, UINT64) { return EFI_SUCCESS; }

// What a report names besides the firmware's own memory, so two runs print the same: the
// stack image code runs on, and a communication buffer up to the size it claims (1 MiB for
// one that lies about its 64 bytes).
TEST(SimNames, TheImageStackAndTheClaimedCommBufferPrintAsOffsets) {
  SimConfig Config;
  Config.RootCommBuffer = smmsim::CommBufferPlacement::LyingSize;
  SimFirmware Firmware(Config);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Firmware.Smst()->SmiHandlerRegister(KeepsCommBuffer, nullptr, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Firmware.RaiseRootSmi().Runs.size(), 1U);
  auto* Buffer = static_cast<UINT8*>(LastCommBuffer);
  // 0x40 is the first byte past the real 64, 0xFFFFF the last byte of the claimed 1 MiB and
  // 0x100000 the first one beyond it, which must no longer be named after the buffer.
  EXPECT_EQ(Firmware.DescribeAddress(Buffer + 0x40), "commbuffer+0x40");
  EXPECT_EQ(Firmware.DescribeAddress(Buffer + 0xFFFFF), "commbuffer+0xFFFFF");
  EXPECT_EQ(Firmware.DescribeAddress(Buffer + 0x100000).find("commbuffer"), std::string::npos);

  (VOID) smmsim::CallImage(reinterpret_cast<const void*>(Returns), {}, {});
  // Asked for after CallImage has run code on that stack. A size of 0 ends the test, since the
  // offsets below would then mean nothing.
  const auto [Stack, Size] = smmsim::ImageStackRange();
  ASSERT_NE(Size, 0U);
  EXPECT_EQ(Firmware.DescribeAddress(static_cast<const UINT8*>(Stack) + 0x18), "stack+0x18");
  EXPECT_EQ(Firmware.DescribeAddress(static_cast<const UINT8*>(Stack) + Size).find("stack"),
            std::string::npos);
}

TEST(SimNames, StatusesReadAndPrintByNameOrNumber) {
  struct Case {
    const char* Text;
    // Empty when the text must be rejected as a status.
    std::optional<EFI_STATUS> Status;
  };
  // A number may be decimal or hexadecimal: 0x800000000000000F is the error bit plus 15, which is
  // access denied. Rejected are an unknown name, empty text, a prefix without digits, trailing
  // characters, and a 17-digit hexadecimal number that does not fit in 64 bits.
  const Case Cases[] = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_WARN_UNKNOWN_GLYPH", 1},
      {"0x800000000000000F", EFI_ACCESS_DENIED},
      {"12", 12},
      {"EFI_NOPE", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"0x1FFFFFFFFFFFFFFFF", std::nullopt},
  };
  for (const Case& One : Cases) {
    SCOPED_TRACE(One.Text);
    EXPECT_EQ(smmsim::ParseStatus(One.Text), One.Status);
  }
  EXPECT_EQ(smmsim::StatusName(EFI_OUT_OF_RESOURCES), "EFI_OUT_OF_RESOURCES");
  // 99 is 0x63, and the error encoding sets the top bit. No name belongs to that status, so it
  // prints as a hexadecimal number, a form ParseStatus also reads.
  EXPECT_EQ(smmsim::StatusName(EfiEncodeError(99)), "0x8000000000000063");
  EXPECT_EQ(smmsim::GuidText(AuxiliaryDispatchProtocolGuid),
            "87E2A6CF-91FB-4581-90A9-6F505DDC1CB2");
}

}  // namespace
