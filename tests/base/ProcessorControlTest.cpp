// Primitives a user process may execute directly: CPUID, PAUSE, PUSHFQ and the masked update.
#include <cpuid.h>
#include <gtest/gtest.h>

#include "base/ProcessorControl.h"

namespace {

TEST(ProcessorControl, QueryCpuidLeafZeroAgreesWithTheCompilerIntrinsic) {
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  __cpuid_count(0, 0, Eax, Ebx, Ecx, Edx);
  UINT32 Got[4] = {1, 2, 3, 4};
  EXPECT_EQ(QueryCpuid(0, &Got[0], &Got[1], &Got[2], &Got[3]), 0U);
  EXPECT_EQ(Got[0], Eax);
  EXPECT_EQ(Got[1], Ebx);
  EXPECT_EQ(Got[2], Ecx);
  EXPECT_EQ(Got[3], Edx);
}

TEST(ProcessorControl, QueryCpuidWithNullPointersWritesNothingAndReturnsTheLeaf) {
  EXPECT_EQ(QueryCpuid(0, nullptr, nullptr, nullptr, nullptr), 0U);
  UINT32 OnlyEbx = 0xDEADBEEF;
  EXPECT_EQ(QueryCpuid(1, nullptr, &OnlyEbx, nullptr, nullptr), 1U);
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  __cpuid_count(1, 1, Eax, Ebx, Ecx, Edx);
  // EBX of leaf 1 carries the APIC ID of the running CPU; the rest of it is stable.
  EXPECT_EQ(OnlyEbx & 0x00FFFFFFU, Ebx & 0x00FFFFFFU);
}

TEST(ProcessorControl, QueryCpuidSubleafReadsTheSubleafFromTheEcxPointer) {
  unsigned MaxLeaf = 0, Unused = 0;
  __cpuid(0, MaxLeaf, Unused, Unused, Unused);
  if (MaxLeaf < 7) {
    GTEST_SKIP() << "processor has no leaf 7";
  }
  for (UINT32 Subleaf = 0; Subleaf < 2; ++Subleaf) {
    unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
    __cpuid_count(7, Subleaf, Eax, Ebx, Ecx, Edx);
    UINT32 GotEax = 0, GotEbx = 0, GotEcx = Subleaf, GotEdx = 0;
    EXPECT_EQ(QueryCpuidSubleaf(7, &GotEax, &GotEbx, &GotEcx, &GotEdx), Eax);
    EXPECT_EQ(GotEax, Eax);
    EXPECT_EQ(GotEbx, Ebx);
    EXPECT_EQ(GotEcx, Ecx);
    EXPECT_EQ(GotEdx, Edx);
  }
}

struct MaskCase {
  UINT32 Before, Set, Mask, After;
};

TEST(ProcessorControl, MaskAndSet32KeepsTheMaskBitsThenSetsTheValueBits) {
  const MaskCase Cases[] = {
      {0xFFFFFFFF, 0x00000000, 0x0000FFFF, 0x0000FFFF},  // clears every bit outside the mask
      {0x00000000, 0x00000010, 0x00000000, 0x00000010},  // clear in mask, set in value: set
      {0x00000000, 0x00000000, 0x00000000, 0x00000000},  // clear in both: clear
      {0x12345678, 0x80000001, 0xFFFFFFFF, 0x92345679},
      {0xA5A5A5A5, 0x0F000000, 0xF0F0F0F0, 0xAFA0A0A0},
  };
  for (const MaskCase& Case : Cases) {
    UINT32 Word[3] = {0x11111111, Case.Before, 0x22222222};
    MaskAndSet32(&Word[1], Case.Set, Case.Mask);
    EXPECT_EQ(Word[1], Case.After)
        << std::hex << Case.Before << " " << Case.Set << " " << Case.Mask;
    EXPECT_EQ(Word[0], 0x11111111U);
    EXPECT_EQ(Word[2], 0x22222222U);
  }
}

TEST(ProcessorControl, InterruptsEnabledReportsTheFlagAsTheProcessSeesIt) {
  // A user process always runs with RFLAGS.IF set.
  EXPECT_EQ(InterruptsEnabled(), true);
  SpinWaitHint();
}

}  // namespace
