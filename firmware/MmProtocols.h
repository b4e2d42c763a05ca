// The SMM protocols beyond those the driver locates (SmmProtocols.h): the remaining child
// dispatchers with their register and handler contexts, the MM CPU protocol with its
// save-state registers, and the communicate header. Each dispatcher calls its handlers as
// EFI_SMM_HANDLER_ENTRY_POINT2 with Context = the registered context and CommBuffer = the
// handler context where the dispatcher has one (periodic timer, IO trap), else null.
#pragma once

#include "firmware/MmServices.h"
#include "firmware/SmmProtocols.h"

// Gives drivers and the simulator one binary view of the remaining SMM protocols; it holds
// declarations and layout checks, and no code that runs. The dispatchers share a pattern: a driver
// locates the protocol, fills that dispatcher's register context, passes it with a handler to
// Register, and can hand the returned handle to UnRegister. The CPU protocol lets a handler read
// and change the interrupted CPU's registers, while the communicate header carries requests from
// outside SMRAM. Separately built images meet at these structs, so member order and width are
// fixed, and the static_asserts stop a build that shifts them.
struct EFI_DEVICE_PATH_PROTOCOL;

// The sleep types and phases SmmProtocols.h does not name.
inline constexpr EFI_SLEEP_TYPE SxS0 = 0;
inline constexpr EFI_SLEEP_TYPE SxS1 = 1;
inline constexpr EFI_SLEEP_TYPE SxS2 = 2;
// The values jump from 2 to 5 because the types in between are left to SmmProtocols.h.
inline constexpr EFI_SLEEP_TYPE SxS5 = 5;
// A bound, not a sleep type: valid types lie below 6.
inline constexpr EFI_SLEEP_TYPE EfiMaximumSleepType = 6;
// Also a bound: the phases are 0 and 1.
inline constexpr EFI_SLEEP_PHASE EfiMaximumPhase = 2;

// Periodic timer dispatcher: times in units of 100 ns. SmiTickInterval must be one of the
// rates GetNextShorterInterval lists, longest first (a null *SmiTickInterval starts the list,
// a null result ends it).
struct EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT {
  // How much time should pass between calls of the handler. One second is 10,000,000, the value
  // the periodic timer example registers and later compares with ElapsedTime.
  UINT64 Period;
  // How often the timer raises an SMI, as opposed to how often the handler runs. With a Period of
  // 10,000,000 and a tick of 640,000, fifteen ticks give 9,600,000, which is too early, so the
  // sixteenth, at 10,240,000, is the first that can satisfy the period.
  UINT64 SmiTickInterval;
};
static_assert(sizeof(EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT) == 16);
static_assert(__builtin_offsetof(EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT, SmiTickInterval) == 8);

// Time since the handler last ran.
struct EFI_SMM_PERIODIC_TIMER_CONTEXT {
  // In the same 100 ns units as Period, and it can exceed Period because time is noticed only at a
  // tick. The handler finds this struct in CommBuffer, with *CommBufferSize equal to its 8 bytes.
  UINT64 ElapsedTime;
};
static_assert(sizeof(EFI_SMM_PERIODIC_TIMER_CONTEXT) == 8);

// Declared ahead of its definition because the function types below take it as This, while the
// struct itself is made of pointers to those functions. The other protocols here break the same
// circle the same way.
struct EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL;
// DispatchHandle is an output. The same handle reaches the handler as its first argument, so a
// handler can unregister itself without a global to hold it.
typedef EFI_STATUS(EFIAPI* EFI_SMM_PERIODIC_TIMER_REGISTER2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
// Can be called from inside the handler being removed, as the timer example does to run just once.
typedef EFI_STATUS(EFIAPI* EFI_SMM_PERIODIC_TIMER_UNREGISTER2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
// The double pointer is both input and output: the caller owns the pointer variable, and the
// dispatcher moves it along its own list of rates. For a list of 640,000 then 320,000, three calls
// starting from null yield a pointer to 640,000, a pointer to 320,000, then null. Copy the rate
// out before the next call, since the last call leaves null.
typedef EFI_STATUS(EFIAPI* EFI_SMM_PERIODIC_TIMER_INTERVAL2)(
    const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This, UINT64** SmiTickInterval);
struct EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL {
  EFI_SMM_PERIODIC_TIMER_REGISTER2 Register;
  EFI_SMM_PERIODIC_TIMER_UNREGISTER2 UnRegister;
  // Needed before Register, as it is the source of valid SmiTickInterval values.
  EFI_SMM_PERIODIC_TIMER_INTERVAL2 GetNextShorterInterval;
};
// Register sits at offset 0 as the first member, so these two checks fix all three slots.
static_assert(__builtin_offsetof(EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL, UnRegister) == 8);
static_assert(__builtin_offsetof(EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL,
                                 GetNextShorterInterval) == 16);

// USB dispatcher: Device is the path of the host controller.
typedef UINT32 EFI_USB_SMI_TYPE;
inline constexpr EFI_USB_SMI_TYPE UsbLegacy = 0;
inline constexpr EFI_USB_SMI_TYPE UsbWake = 1;

// Type takes 4 bytes and Device needs 8-byte alignment, so 4 bytes of padding lie between them and
// the size is 16, not 12.
struct EFI_SMM_USB_REGISTER_CONTEXT {
  EFI_USB_SMI_TYPE Type;
  // The type is incomplete here: the pointer can be stored and passed on, but not dereferenced
  // without the full definition.
  EFI_DEVICE_PATH_PROTOCOL* Device;
};
static_assert(sizeof(EFI_SMM_USB_REGISTER_CONTEXT) == 16);
static_assert(__builtin_offsetof(EFI_SMM_USB_REGISTER_CONTEXT, Device) == 8);

struct EFI_SMM_USB_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_USB_REGISTER2)(const EFI_SMM_USB_DISPATCH2_PROTOCOL* This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  EFI_SMM_USB_REGISTER_CONTEXT* RegisterContext,
                                                  EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_USB_UNREGISTER2)(const EFI_SMM_USB_DISPATCH2_PROTOCOL* This,
                                                    EFI_HANDLE DispatchHandle);
struct EFI_SMM_USB_DISPATCH2_PROTOCOL {
  EFI_SMM_USB_REGISTER2 Register;
  EFI_SMM_USB_UNREGISTER2 UnRegister;
};
static_assert(sizeof(EFI_SMM_USB_DISPATCH2_PROTOCOL) == 16);

// General-purpose input dispatcher: GpiNum is an input's index (0 for the first), below
// NumSupportedGpis.
struct EFI_SMM_GPI_REGISTER_CONTEXT {
  // With NumSupportedGpis at 16, valid indexes run from 0 to 15; with 0 there is no valid index.
  UINTN GpiNum;
};
static_assert(sizeof(EFI_SMM_GPI_REGISTER_CONTEXT) == 8);

struct EFI_SMM_GPI_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_GPI_REGISTER2)(const EFI_SMM_GPI_DISPATCH2_PROTOCOL* This,
                                                  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                  EFI_SMM_GPI_REGISTER_CONTEXT* RegisterContext,
                                                  EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GPI_UNREGISTER2)(const EFI_SMM_GPI_DISPATCH2_PROTOCOL* This,
                                                    EFI_HANDLE DispatchHandle);
struct EFI_SMM_GPI_DISPATCH2_PROTOCOL {
  EFI_SMM_GPI_REGISTER2 Register;
  EFI_SMM_GPI_UNREGISTER2 UnRegister;
  // A plain number stored in the table after the two function pointers, so it is read directly
  // instead of through a call.
  UINTN NumSupportedGpis;
};
static_assert(__builtin_offsetof(EFI_SMM_GPI_DISPATCH2_PROTOCOL, NumSupportedGpis) == 16);

// Standby-button dispatcher.
typedef UINT32 EFI_STANDBY_BUTTON_PHASE;
// The phases are constants of a UINT32 typedef, not an enum. This fixes the width at 4 bytes, but
// the compiler will accept a power-button phase, or another integer, in their place.
inline constexpr EFI_STANDBY_BUTTON_PHASE EfiStandbyButtonEntry = 0;
inline constexpr EFI_STANDBY_BUTTON_PHASE EfiStandbyButtonExit = 1;
// The number of phases, for range checks; it is not a phase to register for.
inline constexpr EFI_STANDBY_BUTTON_PHASE EfiStandbyButtonMax = 2;

struct EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT {
  // One registration covers one phase, so a driver that wants both registers twice.
  EFI_STANDBY_BUTTON_PHASE Phase;
};
static_assert(sizeof(EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT) == 4);

struct EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_STANDBY_BUTTON_REGISTER2)(
    const EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL* This,
    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    EFI_SMM_STANDBY_BUTTON_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_STANDBY_BUTTON_UNREGISTER2)(
    const EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
// Has the same shape as the power-button protocol but stays a distinct type, so passing one as the
// other's This does not compile.
struct EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL {
  EFI_SMM_STANDBY_BUTTON_REGISTER2 Register;
  EFI_SMM_STANDBY_BUTTON_UNREGISTER2 UnRegister;
};
static_assert(sizeof(EFI_SMM_STANDBY_BUTTON_DISPATCH2_PROTOCOL) == 16);

// Power-button dispatcher.
typedef UINT32 EFI_POWER_BUTTON_PHASE;
inline constexpr EFI_POWER_BUTTON_PHASE EfiPowerButtonEntry = 0;
inline constexpr EFI_POWER_BUTTON_PHASE EfiPowerButtonExit = 1;
// A bound, like EfiStandbyButtonMax.
inline constexpr EFI_POWER_BUTTON_PHASE EfiPowerButtonMax = 2;

// The handler gets this back as Context and can check Phase there. PowerButtonBesideSleep
// registers once with {0} for entry and once with {1} for exit, each with its own handler.
struct EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT {
  EFI_POWER_BUTTON_PHASE Phase;
};
static_assert(sizeof(EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT) == 4);

struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_POWER_BUTTON_REGISTER2)(
    const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This,
    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_POWER_BUTTON_UNREGISTER2)(
    const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  EFI_SMM_POWER_BUTTON_REGISTER2 Register;
  EFI_SMM_POWER_BUTTON_UNREGISTER2 UnRegister;
};
static_assert(sizeof(EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL) == 16);

// I/O trap dispatcher: Length bytes of ports from Address. Register writes back the range it
// chose when Address is 0.
typedef UINT32 EFI_SMM_IO_TRAP_DISPATCH_TYPE;
// These are alternatives, not bit flags: ReadWriteTrap is 2, while WriteTrap | ReadTrap would be
// 1, plain ReadTrap. Compare for equality. A zero-filled context asks for a write trap.
inline constexpr EFI_SMM_IO_TRAP_DISPATCH_TYPE WriteTrap = 0;
inline constexpr EFI_SMM_IO_TRAP_DISPATCH_TYPE ReadTrap = 1;
inline constexpr EFI_SMM_IO_TRAP_DISPATCH_TYPE ReadWriteTrap = 2;
inline constexpr EFI_SMM_IO_TRAP_DISPATCH_TYPE IoTrapTypeMaximum = 3;

struct EFI_SMM_IO_TRAP_REGISTER_CONTEXT {
  // Since 0 means "choose for me", port 0 cannot be requested as a fixed address. After a
  // successful Register, take the actual port from here.
  UINT16 Address;
  // Counts bytes, so Address 0x1000 with Length 4 covers ports 0x1000 to 0x1003.
  UINT16 Length;
  EFI_SMM_IO_TRAP_DISPATCH_TYPE Type;
};
static_assert(sizeof(EFI_SMM_IO_TRAP_REGISTER_CONTEXT) == 8);
static_assert(__builtin_offsetof(EFI_SMM_IO_TRAP_REGISTER_CONTEXT, Length) == 2);
static_assert(__builtin_offsetof(EFI_SMM_IO_TRAP_REGISTER_CONTEXT, Type) == 4);

// The value the trapped write carried.
struct EFI_SMM_IO_TRAP_CONTEXT {
  // 32 bits hold the widest x86 port write. The value has meaning only when the trapped access was
  // a write.
  UINT32 WriteData;
};
static_assert(sizeof(EFI_SMM_IO_TRAP_CONTEXT) == 4);

struct EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL;
// RegisterContext cannot be const, because the chosen range is written back into it.
typedef EFI_STATUS(EFIAPI* EFI_SMM_IO_TRAP_DISPATCH2_REGISTER)(
    const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL* This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    EFI_SMM_IO_TRAP_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_IO_TRAP_DISPATCH2_UNREGISTER)(
    const EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
struct EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL {
  EFI_SMM_IO_TRAP_DISPATCH2_REGISTER Register;
  EFI_SMM_IO_TRAP_DISPATCH2_UNREGISTER UnRegister;
};
static_assert(sizeof(EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL) == 16);

// Save-state registers of the MM CPU protocol. Values not listed are unused.
typedef UINT32 EFI_SMM_SAVE_STATE_REGISTER;
// The numbers identify registers to ReadSaveState and WriteSaveState; they are not offsets into
// the save state.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_GDTBASE = 4;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_IDTBASE = 5;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_LDTBASE = 6;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_GDTLIMIT = 7;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_IDTLIMIT = 8;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_LDTLIMIT = 9;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_LDTINFO = 10;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_ES = 20;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_CS = 21;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_SS = 22;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_DS = 23;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FS = 24;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_GS = 25;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_LDTR_SEL = 26;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_TR_SEL = 27;
// DR7 comes before DR6, so the number does not rise with the register's name.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_DR7 = 28;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_DR6 = 29;
// R8 to R15 follow 22 + n: R8 is 30 and R15 is 37.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R8 = 30;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R9 = 31;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R10 = 32;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R11 = 33;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R12 = 34;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R13 = 35;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R14 = 36;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_R15 = 37;
// The order is RAX, RBX, RCX, RDX, unlike the x86 instruction encoding, which has RCX and RDX
// before RBX. An encoded register number therefore cannot simply be added to 38.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RAX = 38;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RBX = 39;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RCX = 40;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RDX = 41;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RSP = 42;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RBP = 43;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RSI = 44;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RDI = 45;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RIP = 46;
// Numbering resumes at 51 after RIP's 46.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_RFLAGS = 51;
// CR0, CR3 and CR4 are numbered consecutively, so CR3 is 53, not 52 + 3.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_CR0 = 52;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_CR3 = 53;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_CR4 = 54;
// The x87, MMX and SSE state starts a separate range at 256.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FCW = 256;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FSW = 257;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FTW = 258;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_OPCODE = 259;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FP_EIP = 260;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FP_CS = 261;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_DATAOFFSET = 262;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_FP_DS = 263;
// MMn is 264 + n, up to 271 for MM7.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM0 = 264;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM1 = 265;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM2 = 266;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM3 = 267;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM4 = 268;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM5 = 269;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM6 = 270;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_MM7 = 271;
// XMMn is 272 + n, up to 287 for XMM15.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM0 = 272;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM1 = 273;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM2 = 274;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM3 = 275;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM4 = 276;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM5 = 277;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM6 = 278;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM7 = 279;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM8 = 280;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM9 = 281;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM10 = 282;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM11 = 283;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM12 = 284;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM13 = 285;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM14 = 286;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_XMM15 = 287;
// Not registers: the I/O instruction that raised the SMI (an EFI_SMM_SAVE_STATE_IO_INFO), the
// mode the CPU was in (32 or 64) and the CPU's APIC ID (UINT64). IO and PROCESSOR_ID cannot be
// written.
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_IO = 512;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_LMA = 513;
inline constexpr EFI_SMM_SAVE_STATE_REGISTER EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID = 514;

// The mode is reported as one of these two values, not as a flag. Compare with them, because a
// test for nonzero would also accept 32-bit mode.
inline constexpr UINT8 EFI_SMM_SAVE_STATE_REGISTER_LMA_32BIT = 32;
inline constexpr UINT8 EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT = 64;

typedef UINT32 EFI_SMM_SAVE_STATE_IO_WIDTH;
// Codes, not byte counts: the size is 1 << code, so 2 means 4 bytes and 3 means 8.
inline constexpr EFI_SMM_SAVE_STATE_IO_WIDTH EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8 = 0;
inline constexpr EFI_SMM_SAVE_STATE_IO_WIDTH EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16 = 1;
inline constexpr EFI_SMM_SAVE_STATE_IO_WIDTH EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32 = 2;
inline constexpr EFI_SMM_SAVE_STATE_IO_WIDTH EFI_SMM_SAVE_STATE_IO_WIDTH_UINT64 = 3;

// Bit flags.
typedef UINT32 EFI_SMM_SAVE_STATE_IO_TYPE;
// Flags combine, so test with a mask as AnswerRequest does. A rep outs would be OUTPUT | STRING |
// REP_PREFIX, 2 + 4 + 8 = 14, and would fail a comparison with OUTPUT alone.
inline constexpr EFI_SMM_SAVE_STATE_IO_TYPE EFI_SMM_SAVE_STATE_IO_TYPE_INPUT = 1;
inline constexpr EFI_SMM_SAVE_STATE_IO_TYPE EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT = 2;
inline constexpr EFI_SMM_SAVE_STATE_IO_TYPE EFI_SMM_SAVE_STATE_IO_TYPE_STRING = 4;
inline constexpr EFI_SMM_SAVE_STATE_IO_TYPE EFI_SMM_SAVE_STATE_IO_TYPE_REP_PREFIX = 8;

// Two bytes of padding after IoPort bring IoWidth to offset 12, and four after IoType round the
// size up to 24. A read of EFI_SMM_SAVE_STATE_REGISTER_IO passes that full size as Width.
struct EFI_SMM_SAVE_STATE_IO_INFO {
  // The value moved by the instruction. In the save-state example, writing 0x5A to port 0xB2 gives
  // IoData 0x5A and IoPort 0xB2, which the handler checks before it answers.
  UINT64 IoData;
  UINT16 IoPort;
  EFI_SMM_SAVE_STATE_IO_WIDTH IoWidth;
  EFI_SMM_SAVE_STATE_IO_TYPE IoType;
};
static_assert(sizeof(EFI_SMM_SAVE_STATE_IO_INFO) == 24);
static_assert(__builtin_offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoPort) == 8);
static_assert(__builtin_offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoWidth) == 12);
static_assert(__builtin_offsetof(EFI_SMM_SAVE_STATE_IO_INFO, IoType) == 16);

// Width is in bytes, CpuIndex as in the SMST. EFI_NOT_FOUND: the register is not in this
// CPU's save state; EFI_INVALID_PARAMETER: no such CPU or a width the register does not have.
struct EFI_SMM_CPU_PROTOCOL;
// Buffer must have room for Width bytes; passing sizeof of the destination keeps the two in step.
// CpuIndex is not an APIC ID, which has to be read through PROCESSOR_ID.
typedef EFI_STATUS(EFIAPI* EFI_SMM_READ_SAVE_STATE)(const EFI_SMM_CPU_PROTOCOL* This, UINTN Width,
                                                    EFI_SMM_SAVE_STATE_REGISTER Register,
                                                    UINTN CpuIndex, VOID* Buffer);
// Changes the saved copy, which the CPU loads when it leaves SMM. This is how AnswerRequest makes
// its result appear in the caller's RAX.
typedef EFI_STATUS(EFIAPI* EFI_SMM_WRITE_SAVE_STATE)(const EFI_SMM_CPU_PROTOCOL* This, UINTN Width,
                                                     EFI_SMM_SAVE_STATE_REGISTER Register,
                                                     UINTN CpuIndex, const VOID* Buffer);
struct EFI_SMM_CPU_PROTOCOL {
  EFI_SMM_READ_SAVE_STATE ReadSaveState;
  EFI_SMM_WRITE_SAVE_STATE WriteSaveState;
};
static_assert(sizeof(EFI_SMM_CPU_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SMM_CPU_PROTOCOL, WriteSaveState) == 8);

// A communicate request: handlers registered for HeaderGuid get CommBuffer = Data and
// *CommBufferSize = MessageLength, the size of Data alone.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  // Leaves out the 24 bytes before Data, so an 8-byte message needs a buffer of 24 + 8 = 32 bytes.
  UINTN MessageLength;
  // Marks where the message starts; its real length is MessageLength. Use the offset of Data for
  // size sums, not sizeof the struct: alignment rounds 25 bytes up to 32, which would count 8
  // bytes too many.
  UINT8 Data[1];
};
static_assert(__builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(__builtin_offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);

// The non-SMM side's way in: CommBuffer is an EFI_SMM_COMMUNICATE_HEADER outside SMRAM.
struct EFI_SMM_COMMUNICATION_PROTOCOL;
// CommSize covers the whole buffer, header included, unlike MessageLength. It is a pointer so that
// a size can also be passed back.
typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL* This,
                                                 VOID* CommBuffer, UINTN* CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);
