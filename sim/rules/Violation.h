// The rules vocabulary every engine and the report share: what a violation of SMM isolation
// is and how it prints, the ports a handler may write, and what a call into the image was
// given and gave back. No engine and no firmware model here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace smmsim {

inline constexpr int FaultExitStatus = 3;
inline constexpr int IsolationExitStatus = 5;
inline constexpr int WatchdogExitStatus = 7;

enum class IsolationRule : uint8_t { Code, Data, Port, State, Stack, Pointer, Syscall };
// "code", "data", "port", "state", "stack", "pointer", "syscall".
const char* RuleName(IsolationRule Rule);

enum class ViolationKind : uint8_t {
  CallOut,          // Code: a call into a firmware service outside SMRAM (Address: its entry)
  ExecuteOutside,   // Code: execution reached Address, outside the image
  Read,             // Data: a read of Address (What: a service that made it, or "")
  Write,            // Data: a write of Address
  PortWrite,        // Port: Address is the port, Width the bits, What a service that made it
  PortRead,         // Port
  RegisterChanged,  // State: Register names it (RegisterName), Before and After its values
  StackDepth,       // Stack: Before is the limit, After the bytes used
  StackOverflow,    // Stack: the handler ran off its stack (Address: the access)
  UntrustedRead,    // Pointer: Before is the offset into the communication buffer
  UntrustedWrite,   // Pointer
  SystemCall,       // Syscall: Address is the call's number, What the instruction
  // Pointer: an access of a communicate call's region past its message; Before is the
  // access's offset from the message's start, After the message's length, Width its bytes
  // (0: unknown, or more than 255).
  PastMessageRead,
  PastMessageWrite,
};

struct Violation {
  IsolationRule Rule = IsolationRule::Data;
  ViolationKind Kind = ViolationKind::Read;
  uint8_t Width = 0;
  uint32_t Register = 0;
  uint64_t Rip = 0;  // the instruction (for a call out: the return address); 0 when unknown
  uint64_t Address = 0;
  uint64_t Before = 0;
  uint64_t After = 0;
  const char* What = "";  // static text: a firmware service, a call and its argument
};

// The registers the state rule compares, as Violation::Register holds them.
enum class CheckedRegister : uint32_t {
  Rbx,
  Rbp,
  Rdi,
  Rsi,
  R12,
  R13,
  R14,
  R15,
  Xmm6,  // Xmm6 + n for XMM6 to XMM15; Before and After hold the low 64 bits
  Rsp = Xmm6 + 10,
  Rflags,
  Mxcsr,
  Cr0,
  Cr4,
  InterruptFlag,
  X87ControlWord,
  Msr,  // Msr + n: the n-th register of the simulated MSR file
};
std::string RegisterName(uint32_t Register);

// Names an address for a report: "image+0x1234 (Routine+0x10)", "smram+0x40", ...
using AddressNamer = std::function<std::string(uint64_t Address)>;
// "data: write of bootpool#1+0x0 at image+0x1234 (Handler+0x14)".
std::string FormatViolation(const Violation& Found, const AddressNamer& Name);

// Ports a handler may write, with the one width each allows. One table, so a handler that
// needs another port adds a row.
struct AllowedPort {
  uint16_t Port;
  uint8_t Width;
};
inline constexpr AllowedPort AllowedPorts[] = {
    {0x80, 16},  // progress codes
};

// "0x1F", as every report line prints a number.
std::string HexText(uint64_t Value);

struct ImageCallOptions {
  bool Isolated = false;  // the SMI rules hold (an SMI handler of the image)
  size_t StackLimit = size_t{4} * 1024;
  // Buffers the dispatcher passed for this call, allowed for its duration only.
  std::vector<std::pair<const void*, size_t>> Passed;
  // A communication buffer from outside SMRAM, with the size it claims: any access to it is
  // a use of a pointer the handler did not check.
  std::pair<const void*, size_t> Untrusted{nullptr, 0};
};

struct ImageCallOutcome {
  uint64_t Result = 0;
  bool Stopped = false;    // a violation or the watchdog ended the call before it returned
  bool TimedOut = false;   // the watchdog
  uint64_t StoppedAt = 0;  // the instruction the watchdog found running
  size_t StackUsed = 0;    // deepest stack the call used, in bytes
  std::vector<Violation> Violations;
  // Violations of the call the record no longer held: it keeps the last
  // ViolationRecordLimit, so Violations.size() + ViolationsCut is how many there were.
  size_t ViolationsCut = 0;
};
inline constexpr size_t ViolationRecordLimit = 256;

}  // namespace smmsim
