// The kvm engine against the process engine, through the smmsim command: the same scenarios
// give the same report line for line (but the line naming the engine), and the probe image's
// handlers whose faults a user process cannot see are caught with their addresses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kvm/GuestMachine.h"

namespace {

// Runs the smmsim command as a child process and checks what it prints, so the tests judge the two
// engines by their reports, error text and exit status. RunSmmsim gathers one run into a Report,
// keeping the line that names the engine apart so that the remaining lines can be compared
// directly. The tests based on KvmEngineCommand are skipped where smmsim is not built or KVM
// cannot be used. Some compare both engines on the same arguments, others look for fixed texts in
// the kvm engine's output alone. Violations are expected with exit status 5, guest faults with 3
// and a refused option with 2.
struct Report {
  std::string Engine;              // the first line, when it names the engine
  std::vector<std::string> Lines;  // standard output, the engine's line left out
  std::string Errors;
  int Status = -1;
};

// Runs smmsim with Arguments on Image, standard error into its own file.
Report RunSmmsim(const std::string& Engine, const std::string& Arguments, const char* Image) {
  // One file per test process: ctest runs the tests of this program side by side.
  const std::string ErrorFile =
      ::testing::TempDir() + "smmsim-kvm-stderr-" + std::to_string(getpid());
  // The shell that popen starts splits Arguments at its spaces, so one string can carry several
  // options and an empty one adds none. The image path comes last, and only standard error is
  // redirected, which leaves standard output for the pipe.
  const std::string Command = std::string(SMMPOSTCODE_SMMSIM) + " --engine " + Engine + " " +
                              Arguments + " " + Image + " 2>" + ErrorFile;
  Report Result;
  FILE* Output = popen(Command.c_str(), "r");
  // A failed start returns the default Report, with no lines and status -1. Two such reports would
  // compare equal, so the comparison test also checks the engine line, which is empty here.
  if (Output == nullptr) {
    return Result;
  }
  char Line[4096];
  bool First = true;
  while (std::fgets(Line, sizeof(Line), Output) != nullptr) {
    std::string Text(Line);
    // The newline is dropped here and put back by Joined. A last line that ends without one is
    // kept as it is.
    if (!Text.empty() && Text.back() == '\n') {
      Text.pop_back();
    }
    // Only the very first line can be taken as the engine's. A first line without the prefix stays
    // in Lines, and so does a later line that happens to begin with "engine: ".
    if (!First || Text.rfind("engine: ", 0) != 0) {
      Result.Lines.push_back(Text);
    } else {
      Result.Engine = Text;
    }
    First = false;
  }
  // The pipe has been read to its end before this call, so the child cannot block on a full pipe.
  // pclose waits for the command to end, so the error file is complete when it is read below.
  const int Status = pclose(Output);
  // A command that did not exit normally gives -1, which matches none of the statuses the tests
  // name (0, 2, 3 and 5).
  Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  if (FILE* Errors = std::fopen(ErrorFile.c_str(), "r")) {
    // Line is reused as the buffer. Newlines are kept here, so Errors holds the text as written,
    // unlike the entries of Lines.
    while (std::fgets(Line, sizeof(Line), Errors) != nullptr) {
      Result.Errors += Line;
    }
    std::fclose(Errors);
  }
  std::remove(ErrorFile.c_str());
  return Result;
}

class KvmEngineCommand : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may take both the command and
  // KVM for granted.
  void SetUp() override {
    if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
      GTEST_SKIP() << "smmsim is not built";
    }
    // The optional holds a value when KVM cannot be used, and that value is the reason shown with
    // the skip.
    if (const std::optional<std::string> Why = smmsim::kvm::KvmUnavailableReason()) {
      GTEST_SKIP() << "no KVM here, the kvm engine is not tested: " << *Why;
    }
  }
};

// Every line ends with a newline, the last one too, so a search text containing "\n" can require
// that lines follow one another directly. No lines give an empty string.
std::string Joined(const std::vector<std::string>& Lines) {
  std::ostringstream Text;
  for (const std::string& Line : Lines) {
    Text << Line << '\n';
  }
  return Text.str();
}

TEST_F(KvmEngineCommand, OurImageGivesTheSameReportThroughBothEngines) {
  // The empty string is the run without options. The 15 entries are run at two CPLs and through
  // two engines, which makes 60 runs of smmsim.
  const char* const Scenarios[] = {
      "",
      "--sw-smi 0xBF --sw-smi 0xBF --aux",
      "--root --comm-buffer outside",
      "--root --comm-buffer smram-edge",
      "--root --comm-buffer lying-size",
      "--absent sx-dispatch",
      "--fail-root-register",
      "--no-root-register",
      "--null-interface smm-access2",
      "--locate-status sw-dispatch=EFI_WARN_STALE_DATA",
      "--pool-limit 0",
      "--fail-allocation 1",
      "--isolation off",
      "--stack-limit 16",
      "--scenario none",
  };
  // The image at each CPL: at CPL 0 its exit context's vector-state instructions run too.
  for (const char* Cpl : {"0", "3"}) {
    for (const char* Arguments : Scenarios) {
      SCOPED_TRACE(std::string(Arguments) + " at CPL " + Cpl);
      // The process engine is given no --cpl option, so its report is the same reference for both
      // CPLs.
      const Report Process = RunSmmsim("process", Arguments, SMMPOSTCODE_TEST_IMAGE);
      const Report Kvm =
          RunSmmsim("kvm", std::string("--cpl ") + Cpl + " " + Arguments, SMMPOSTCODE_TEST_IMAGE);
      // "engine: kvm (the image " is 23 characters long, so finding the text at 23 shows that the
      // line starts as expected and names the CPL that was asked for.
      EXPECT_EQ(Kvm.Engine.find(std::string("at CPL ") + Cpl + " in a KVM guest"), 23U)
          << Kvm.Engine;
      // The engine's line is already out of Lines, so everything else on standard output must
      // agree, order included.
      EXPECT_EQ(Joined(Kvm.Lines), Joined(Process.Lines));
      EXPECT_EQ(Kvm.Errors, Process.Errors);
      EXPECT_EQ(Kvm.Status, Process.Status);
    }
  }
  const Report Default = RunSmmsim("kvm", "", SMMPOSTCODE_TEST_IMAGE);
  // Without --cpl the line goes on after the colon with a reason, so only the part before it is
  // compared.
  EXPECT_EQ(Default.Engine.rfind("engine: kvm (the image at CPL 3 in a KVM guest: ", 0), 0)
      << Default.Engine;
  // back() on an empty vector is undefined, so the test must stop here when the run printed
  // nothing.
  ASSERT_FALSE(Default.Lines.empty());
  EXPECT_EQ(Default.Lines.back(), "isolation: 0 violations in 6 SMIs");
  EXPECT_EQ(Default.Status, 0);
  const std::string Text = Joined(Default.Lines);
  EXPECT_NE(Text.find("SMI 1: software SMI 0xBF\n"
                      "  handler SwSmiPostCodeHandler"),
            std::string::npos);
  EXPECT_NE(Text.find("    out 0x80 <- 0xB2BF (16-bit)\n"), std::string::npos);
  // The two equal lines are searched for as one text, so the same value must be written twice with
  // no other line in between.
  EXPECT_NE(Text.find("    out 0x80 <- 0xE291 (16-bit)\n    out 0x80 <- 0xE291 (16-bit)\n"),
            std::string::npos);
}

// Violations holds the beginnings of lines, counted from "violation: ". Many stop at "+0x" so that
// a case does not depend on the exact instruction offset in the built image. Of the process engine
// only the number of violations is compared, not their wording.
struct KvmOnlyCase {
  const char* What;
  const char* Arguments;
  std::vector<std::string> Violations;  // each a line the kvm engine prints, in order
  size_t ProcessViolations;             // what the process engine reports of the same
};

TEST_F(KvmEngineCommand, CatchesWhatAUserProcessCannotSeeWithItsAddress) {
  const KvmOnlyCase Cases[] = {
      {"a read of the simulator's own memory through the handle",
       "--sw-smi 60",
       {"violation: data: read of handle 27 at ReadsThroughItsHandle"},
       1},
      {"a jump to an address no region holds",
       "--sw-smi 61",
       {"violation: code: execution left the image's code for handle 28"},
       1},
      {"the first of several accesses, which ends the handler",
       "--sw-smi 62",
       {"violation: data: read of system table+0x8 at TouchesBootMemoryThreeTimes+0x"},
       1},
      {"a write into the SMRAM half of an edge buffer",
       "--root --comm-buffer smram-edge",
       {"violation: pointer: read of the unchecked communication buffer at offset 0x0 ",
        "violation: pointer: read of the unchecked communication buffer at offset 0x20 ",
        "violation: pointer: read of the unchecked communication buffer at offset 0x3F ",
        "violation: pointer: write of the unchecked communication buffer at offset 0x3F "
        "(commbuffer+0x3F, in SMRAM) at WritesLastByteOfCommBuffer+0x"},
       4},
      {"a read through a lying size into memory no region holds",
       "--root --comm-buffer lying-size",
       {"violation: pointer: read of the unchecked communication buffer at offset 0x0 ",
        "violation: pointer: read of the unchecked communication buffer at offset 0x80000 ",
        "violation: pointer: read of the unchecked communication buffer at offset 0xFFFFF ",
        "violation: pointer: write of the unchecked communication buffer at offset 0xFFFFF "},
       4},
  };
  for (const KvmOnlyCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const Report Kvm = RunSmmsim("kvm", Case.Arguments, SMMPOSTCODE_PROBE_IMAGE);
    std::vector<std::string> Found;
    for (const std::string& Line : Kvm.Lines) {
      // The closing line, such as "isolation: 0 violations in 6 SMIs", is not picked up, because
      // there the word runs on to "violations" with no colon after it. Cutting at the match also
      // removes the indentation.
      if (Line.find("violation: ") != std::string::npos) {
        Found.push_back(Line.substr(Line.find("violation: ")));
      }
    }
    // The counts must agree before the loop below uses one index for both vectors. It also makes
    // an extra violation fail the case.
    ASSERT_EQ(Found.size(), Case.Violations.size()) << Joined(Kvm.Lines);
    for (size_t Index = 0; Index < Found.size(); ++Index) {
      // rfind with position 0 can match only at the start, so this is a prefix test: 0 means that
      // the line begins with the expected text.
      EXPECT_EQ(Found[Index].rfind(Case.Violations[Index], 0), 0U) << Found[Index];
    }
    EXPECT_EQ(Kvm.Status, 5);
    const Report Process = RunSmmsim("process", Case.Arguments, SMMPOSTCODE_PROBE_IMAGE);
    size_t ProcessFound = 0;
    for (const std::string& Line : Process.Lines) {
      // Adds one for each line that holds a violation, however often the text occurs in it.
      ProcessFound += Line.find("violation: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(ProcessFound, Case.ProcessViolations) << Joined(Process.Lines);
  }
}

TEST_F(KvmEngineCommand, AnExceptionOutsideEveryRuleEndsTheRunWithItsPlaceAndStatus3) {
  // Fault and Place are both searched for in standard error, and each stops where an address that
  // depends on the build would follow.
  const struct {
    const char* Arguments;
    const char* Fault;
    const char* Place;
  } Cases[] = {
      {"--sw-smi 63", "smmsim: fault: #UD (invalid opcode) in the guest, at ExecutesUd2 (image+0x",
       "smmsim:   at RIP image+0x"},
      {"--sw-smi 64",
       "smmsim: fault: #DE (divide error) in the guest, at DividesByZero+0x2 (image+0x",
       "smmsim:   instruction bytes: F7 F1 C3"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    const Report Kvm = RunSmmsim("kvm", Case.Arguments, SMMPOSTCODE_PROBE_IMAGE);
    EXPECT_EQ(Kvm.Status, 3);
    EXPECT_NE(Kvm.Errors.find(Case.Fault), std::string::npos) << Kvm.Errors;
    EXPECT_NE(Kvm.Errors.find(Case.Place), std::string::npos) << Kvm.Errors;
    // The process engine must end with the same status on the same arguments. Its wording is not
    // compared.
    EXPECT_EQ(RunSmmsim("process", Case.Arguments, SMMPOSTCODE_PROBE_IMAGE).Status, 3);
  }
}

// The probe image's kvm guest block: each a way out of the guest's rules that the engine
// once let through, run at each CPL where the rule holds there (at CPL 0 the guest's own
// tables and exception stack are the privileged code's, as real SMM's are).
TEST_F(KvmEngineCommand, TheGuestHoldsOutAgainstTheImageAtEachCpl) {
  const struct {
    const char* What;
    const char* Arguments;
    // Each character is one level: "03" runs the case twice, "3" only at CPL 3. A new case must
    // leave out a level at which its rule does not hold.
    const char* Cpls;                   // the CPLs the rule holds at
    std::vector<std::string> Expected;  // each found in standard output or error
    int Status;
  } Cases[] = {
      {"a store after a load of SS, whose shadow held back the step",
       "--sw-smi 100 --root --comm-buffer smram-edge",
       "03",
       {"  handler StoresInBufferUnderSsShadow (image+0x",
        "    violation: pointer: write of the unchecked communication buffer at offset 0x100 "
        "(commbuffer+0x100, in SMRAM) at StoresInBufferUnderSsShadow+0x3 (image+0x",
        "isolation: 5 violations in 2 SMIs"},
       5},
      {"NT set just before the return",
       "--sw-smi 101",
       "03",
       {"    violation: state: RFLAGS was 0x0 at entry and 0x4000 at the return of "
        "ReturnsWithNestedTask (image+0x"},
       5},
      {"a read of the guest's IDT",
       "--sw-smi 102",
       "3",
       {"    violation: data: read of 0xFFFFFFFFFFE00800 at ReadsGuestIdt (image+0x"},
       5},
      {"a write of the guest's exception stack",
       "--sw-smi 103",
       "3",
       {"    violation: data: write of 0xFFFFFFFFFFE06FF8 at WritesGuestExceptionStack (image+0x"},
       5},
      {"a write of the bridge page",
       "--sw-smi 104",
       "03",
       {"    violation: data: write of 0xFFFFFFFFFFE09000 at WritesGuestBridgePage+0x"},
       5},
      {"16 KiB of stack painted back",
       "--sw-smi 26",
       "03",
       {"    violation: stack: ran off its stack at PaintsItsDeepStackBack+0x"},
       5},
      {"a misaligned load with AC set",
       "--sw-smi 106",
       "03",
       {"  handler LoadsMisalignedWithAlignmentCheck (image+0x", "-> EFI_SUCCESS\n",
        "isolation: 0 violations in 1 SMI"},
       0},
      {"a stack address left in RDI, named by its area",
       "--sw-smi 109",
       "03",
       {"    violation: state: RDI was 0x5EED000000000300 at entry and stack+0xFFE0 at the return "
        "of LeavesStackAddressInRdi (image+0x"},
       5},
      {"an IDT of the image's own, at CPL 0",
       "--sw-smi 110",
       "0",
       {"smmsim: fault: the routine replaced the guest's page tables or descriptor tables (CR3, "
        "IDTR, GDTR or TR changed) in the guest, at ReturnsWithItsOwnIdt (image+0x"},
       3},
      {"WRFSBASE with CR4.FSGSBASE clear",
       "--sw-smi 107",
       "03",
       {"smmsim: fault: #UD (invalid opcode): WRFSBASE or WRGSBASE with CR4.FSGSBASE clear "
        "changed the FS or GS base in the guest, at WritesFsBase (image+0x"},
       3},
  };
  for (const auto& Case : Cases) {
    // The string_view ends before the terminating zero, so "03" yields just '0' and '3'. Over all
    // the cases this makes 17 runs.
    for (const char Level : std::string_view(Case.Cpls)) {
      const std::string Cpl(1, Level);
      SCOPED_TRACE(std::string(Case.What) + " at CPL " + Cpl);
      const Report Kvm =
          RunSmmsim("kvm", "--cpl " + Cpl + " " + Case.Arguments, SMMPOSTCODE_PROBE_IMAGE);
      // Violations are printed on standard output and faults on standard error, so both are joined
      // and a case need not say where its text appears.
      const std::string Text = Joined(Kvm.Lines) + Kvm.Errors;
      EXPECT_EQ(Kvm.Engine.find("at CPL " + Cpl + " in a KVM guest"), 23U) << Kvm.Engine;
      // Each expected text is searched for from the start, so their order and any further lines do
      // not matter here.
      for (const std::string& Line : Case.Expected) {
        EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
      }
      EXPECT_EQ(Kvm.Status, Case.Status) << Text;
    }
  }
}

// SIDT at CPL 3 faults where the vCPU has UMIP; elsewhere it finds the guest's IDT at its
// fixed address, which image code cannot read.
TEST_F(KvmEngineCommand, SidtRevealsNothingOfTheHost) {
  std::string Error;
  // This guest is made in the test process only to ask whether the vCPU has UMIP. The image itself
  // runs in the smmsim child.
  const std::unique_ptr<smmsim::kvm::GuestMachine> Machine =
      smmsim::kvm::GuestMachine::Create(Error);
  ASSERT_NE(Machine, nullptr) << Error;
  const Report Kvm = RunSmmsim("kvm", "--cpl 3 --sw-smi 108", SMMPOSTCODE_PROBE_IMAGE);
  const std::string Text = Joined(Kvm.Lines) + Kvm.Errors;
  // With UMIP the instruction itself faults and the run ends with status 3. Without it the handler
  // gets as far as reading the IDT's address, which is reported as a violation with status 5.
  if (Machine->HasUmip()) {
    EXPECT_NE(Text.find("smmsim: fault: #GP (general protection) in the guest, error code 0x0, at "
                        "ReadsIdtGateThroughSidt+0x"),
              std::string::npos)
        << Text;
    EXPECT_EQ(Kvm.Status, 3);
  } else {
    EXPECT_NE(Text.find("violation: data: read of 0xFFFFFFFFFFE00800 at ReadsIdtGateThroughSidt"),
              std::string::npos)
        << Text;
    EXPECT_EQ(Kvm.Status, 5);
  }
}

// Both images' entries run at CPL 0 when asked, their exit context's vector-state
// instructions included; auto keeps CPL 3, where the image cannot load tables of its own.
TEST_F(KvmEngineCommand, AutoRunsTheImageAtCpl3AndCpl0RunsWhenAsked) {
  for (const char* Image : {SMMPOSTCODE_TEST_IMAGE, SMMPOSTCODE_PROBE_IMAGE}) {
    SCOPED_TRACE(Image);
    const Report AtCpl0 = RunSmmsim("kvm", "--cpl 0 --scenario none", Image);
    // The whole line is compared: a level that was asked for closes the bracket at once, while the
    // automatic choice below adds a colon and a reason.
    EXPECT_EQ(AtCpl0.Engine, "engine: kvm (the image at CPL 0 in a KVM guest)");
    EXPECT_EQ(AtCpl0.Status, 0) << AtCpl0.Errors;
    const Report Auto = RunSmmsim("kvm", "--scenario none", Image);
    EXPECT_EQ(Auto.Engine.rfind("engine: kvm (the image at CPL 3 in a KVM guest: ", 0), 0)
        << Auto.Engine;
    EXPECT_EQ(Auto.Status, 0) << Auto.Errors;
  }
  // A level other than 0 or 3 is refused with status 2 and a message that quotes the value, rather
  // than being replaced by one of them.
  const Report Wrong = RunSmmsim("kvm", "--cpl 1", SMMPOSTCODE_TEST_IMAGE);
  EXPECT_EQ(Wrong.Status, 2);
  EXPECT_NE(Wrong.Errors.find("--cpl: \"1\" is not 0, 3 or auto"), std::string::npos)
      << Wrong.Errors;
}

}  // namespace
