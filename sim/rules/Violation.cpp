/*
 * Turns violation records into single report lines. FormatViolation starts each line with the
 * rule's name, then lets the record's kind decide what Address, Before, After and Width mean,
 * since the same fields hold an address, a port, an offset, a length or a register's value.
 * Addresses go through the caller's namer, while plain numbers go through HexText or print in
 * decimal. Nothing here keeps state between calls.
 */
#include "sim/rules/Violation.h"

#include <charconv>

namespace smmsim {

// Sixteen digits hold the largest 64-bit value, so the conversion can't run out of room. to_chars
// writes no terminating zero, so the loop must end at Result.ptr. It also writes lowercase, hence
// the shift of letters: 31 gives "1f" and then "0x1F", and 0 gives "0x0".
std::string HexText(uint64_t Value) {
  char Digits[16] = {};
  const auto Result = std::to_chars(Digits, Digits + sizeof(Digits), Value, 16);
  std::string Text = "0x";
  for (const char* Digit = Digits; Digit != Result.ptr; ++Digit) {
    Text += (*Digit >= 'a' && *Digit <= 'f') ? static_cast<char>(*Digit - 'a' + 'A') : *Digit;
  }
  return Text;
}

const char* RuleName(IsolationRule Rule) {
  switch (Rule) {
    case IsolationRule::Code:
      return "code";
    case IsolationRule::Data:
      return "data";
    case IsolationRule::Port:
      return "port";
    case IsolationRule::State:
      return "state";
    case IsolationRule::Stack:
      return "stack";
    case IsolationRule::Pointer:
      return "pointer";
    case IsolationRule::Syscall:
      return "syscall";
  }
  // Reached only by a value that is none of the enumerators.
  return "rule";
}

// Relies on the order of CheckedRegister: General must list the registers before Xmm6 in the same
// order, as Register indexes it directly.
std::string RegisterName(uint32_t Register) {
  static constexpr const char* General[] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
  const auto Xmm = static_cast<uint32_t>(CheckedRegister::Xmm6);
  if (Register < Xmm) {
    return General[Register];
  }
  // Ten slots starting at 8 stand for XMM6 to XMM15, so 11 gives 11 - 8 + 6, "XMM9".
  if (Register < Xmm + 10) {
    return "XMM" + std::to_string(Register - Xmm + 6);
  }
  switch (static_cast<CheckedRegister>(Register)) {
    case CheckedRegister::Rsp:
      return "RSP";
    case CheckedRegister::Rflags:
      return "RFLAGS";
    case CheckedRegister::Mxcsr:
      return "MXCSR";
    case CheckedRegister::Cr0:
      return "CR0";
    case CheckedRegister::Cr4:
      return "CR4";
    case CheckedRegister::InterruptFlag:
      return "IF";
    case CheckedRegister::X87ControlWord:
      return "x87 control word";
    // Msr and every number above it share this name; the caller adds which one.
    default:
      return "MSR";
  }
}

std::string FormatViolation(const Violation& Found, const AddressNamer& Name) {
  std::string Text = std::string(RuleName(Found.Rule)) + ": ";
  // A memory or port access a service made for the image names the service.
  const bool Access = Found.Kind == ViolationKind::Read || Found.Kind == ViolationKind::Write ||
                      Found.Kind == ViolationKind::PortWrite ||
                      Found.Kind == ViolationKind::PortRead;
  // Carries its own leading space and is empty when there is nothing to say, so the cases can
  // append it as it stands. What is read only for the access kinds and must not be null there.
  const std::string At =
      (Found.Rip != 0 ? " at " + Name(Found.Rip) : std::string()) +
      (Access && *Found.What != 0 ? std::string(" through ") + Found.What : std::string());
  switch (Found.Kind) {
    case ViolationKind::CallOut:
      return Text + "call of " + Found.What + ", a service outside SMRAM, from " + Name(Found.Rip);
    case ViolationKind::ExecuteOutside:
      return Text + "execution left the image's code for " + Name(Found.Address);
    case ViolationKind::Read:
      return Text + "read of " + Name(Found.Address) + At;
    case ViolationKind::Write:
      return Text + "write of " + Name(Found.Address) + At;
    case ViolationKind::PortWrite:
    case ViolationKind::PortRead:
      return Text + std::to_string(Found.Width) + "-bit " +
             (Found.Kind == ViolationKind::PortRead ? "in from" : "out to") + " port " +
             HexText(Found.Address) + At;
    case ViolationKind::RegisterChanged: {
      std::string Register = RegisterName(Found.Register);
      if (Found.Register == static_cast<uint32_t>(CheckedRegister::Msr)) {
        Register += " " + HexText(Found.Address);
      }
      // RSP holds an address, named like every other; another register's value is named
      // by its area when it lies in one (a pointer left behind), else printed as a number.
      const bool IsAddress = Found.Register == static_cast<uint32_t>(CheckedRegister::Rsp);
      // Zero and everything from Rflags on stay numbers, because flags and control values would
      // only match an area by chance. The namer may return nothing or the bare number for an
      // address it can't place; both print as the number.
      const auto Value = [&](uint64_t Held) {
        if (IsAddress) {
          return Name(Held);
        }
        std::string Number = HexText(Held);
        if (Held == 0 || Found.Register >= static_cast<uint32_t>(CheckedRegister::Rflags)) {
          return Number;
        }
        std::string Area = Name(Held);
        return Area.empty() || Area == Number ? Number : Area;
      };
      return Text + Register + " was " + Value(Found.Before) + " at entry and " +
             Value(Found.After) + " at the return of " + Name(Found.Rip);
    }
    case ViolationKind::StackDepth:
      return Text + std::to_string(Found.After) + " bytes of stack used, above the limit of " +
             std::to_string(Found.Before);
    case ViolationKind::StackOverflow:
      return Text + "ran off its stack" + At;
    case ViolationKind::UntrustedRead:
    case ViolationKind::UntrustedWrite:
      return Text + (Found.Kind == ViolationKind::UntrustedRead ? "read" : "write") +
             " of the unchecked communication buffer at offset " + HexText(Found.Before) + " (" +
             Name(Found.Address) + ")" + At;
    case ViolationKind::PastMessageRead:
    case ViolationKind::PastMessageWrite:
      // A zero Width leaves the size out. With Width 1, Before 32 and After 24 this prints "read
      // of 1 byte at offset 0x20 of the communicate message (...), past its 24 bytes".
      return Text + (Found.Kind == ViolationKind::PastMessageRead ? "read" : "write") +
             (Found.Width != 0
                  ? " of " + std::to_string(Found.Width) + (Found.Width == 1 ? " byte" : " bytes")
                  : "") +
             " at offset " + HexText(Found.Before) + " of the communicate message (" +
             Name(Found.Address) + "), past its " + std::to_string(Found.After) + " bytes" +
             (At.empty() ? "" : "," + At);
    case ViolationKind::SystemCall:
      return Text + "system call " + std::to_string(Found.Address) + " by " + Found.What + At +
             ", kept from the kernel";
  }
  return Text + "violation";
}

}  // namespace smmsim
