// The communicate examples through smmsim on both engines: CommunicateEcho.efi answers its
// message within its bounds, CommunicateOverread.efi reads as far as the message's own count
// says, CommunicateRelay.efi hands its message on through the SMST's SmiManage. Each report is the
// same on both engines but the first line, and its JSON document agrees with the text and the
// schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/kvm/KvmEngine.h"
#include "tests/sim/JsonReportCheck.h"
#include "tests/support/RunCommand.h"

namespace {

using commandtest::CommandResult;

constexpr const char* EchoGuid = "7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24";
constexpr const char* OverreadGuid = "2f6d8b41-5c7e-4a93-b02d-6e81c43759f2";

std::string Example(const char* Name) {
  return std::string(SMMPOSTCODE_IMAGE_DIR) + "/" + Name + ".efi";
}

std::string TempPath(const std::string& Name) {
  return ::testing::TempDir() + "communicate-" + std::to_string(getpid()) + "-" + Name;
}

// A message file holding Bytes.
std::string MessageFile(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  std::string Path = TempPath(Name);
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
  return Path;
}

// 32-bit little-endian words as bytes.
std::vector<uint8_t> Words(const std::vector<uint32_t>& Values) {
  std::vector<uint8_t> Bytes;
  for (const uint32_t Value : Values) {
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
    }
  }
  return Bytes;
}

std::string WithoutFirstLine(const std::string& Text) { return Text.substr(Text.find('\n') + 1); }

std::vector<std::string> LinesStartingWith(const std::string& Text, const std::string& Start) {
  std::vector<std::string> Found;
  for (size_t At = 0; At < Text.size();) {
    const size_t End = Text.find('\n', At);
    const std::string Line = Text.substr(At, End - At);
    if (Line.rfind(Start, 0) == 0) {
      Found.push_back(Line);
    }
    At = End == std::string::npos ? Text.size() : End + 1;
  }
  return Found;
}

struct Case {
  const char* Name;
  const char* Image;
  std::vector<std::string> Arguments;  // before the image
  int ExitStatus;
  std::vector<std::string> Lines;  // lines the report holds, each whole
  // The message's bytes (offsets from os+0x18) the handler may touch; the region starts at os+0.
  size_t MessageBytes;
  bool AccessesPastMessage;
};

class CommunicateExample : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
      GTEST_SKIP() << "smmsim is not built";
    }
  }
};

TEST_F(CommunicateExample, EachReportIsTheSameOnBothEnginesAndSaysWhatTheHandlerDid) {
  const std::string Greeting =
      MessageFile("greeting", {'H', 'e', 'l', 'l', 'o', ',', ' ', 'S', 'M', 'M', '!'});
  // A count of 4 and two words: the handler adds two more past the message.
  const std::string Overlong = MessageFile("overlong", Words({4, 1, 2}));
  const std::string Sound = MessageFile("sound", Words({2, 0x10, 0x20}));
  const std::vector<Case> Cases = {
      {"the echo reverses its message",
       "CommunicateEcho",
       {"--communicate", std::string(EchoGuid) + "=" + Greeting},
       0,
       {"SMI 1: communicate 7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24, 11-byte message",
        "    message, 11 bytes:", "      +0x0    21 4D 4D 53 20 2C 6F 6C 6C 65 48",
        "  SmiManage -> EFI_SUCCESS", "isolation: 0 violations in 1 SMI"},
       11,
       false},
      {"an empty message, twice, through the scenario list",
       "CommunicateEcho",
       {"--scenario", std::string("comm=") + EchoGuid + ",comm=" + EchoGuid},
       0,
       {"SMI 2: communicate 7A3C5E10-2B4D-4F68-9A1C-3E5B7D9F0A24, empty message",
        "    message, 0 bytes", "isolation: 0 violations in 2 SMIs"},
       0,
       false},
      {"a message of another type reaches no handler",
       "CommunicateEcho",
       {"--communicate", std::string(OverreadGuid) + "=" + Greeting},
       0,
       {"  no handler registered", "  SmiManage -> EFI_NOT_FOUND"},
       0,
       false},
      {"the sum within its message",
       "CommunicateOverread",
       {"--communicate", std::string(OverreadGuid) + "=" + Sound},
       0,
       {"      +0x0    30 00 00 00 10 00 00 00 20 00 00 00", "isolation: 0 violations in 1 SMI"},
       12,
       false},
      {"the sum that reads past its message",
       "CommunicateOverread",
       {"--communicate", std::string(OverreadGuid) + "=" + Overlong},
       5,
       // What lies past the message reads as zero: the sum is 1 + 2.
       {"      +0x0    03 00 00 00 01 00 00 00 02 00 00 00", "isolation: 2 violations in 1 SMI"},
       12,
       true},
  };
  const bool Kvm = !smmsim::kvm::KvmUnavailableReason().has_value();
  if (!Kvm) {
    std::printf(
        "the kvm engine is not available here: each report is checked on the process "
        "engine alone\n");
  }
  std::vector<std::string> Documents;
  for (const Case& Each : Cases) {
    SCOPED_TRACE(Each.Name);
    std::optional<std::string> FirstReport;
    for (const char* Engine : {"process", "kvm"}) {
      if (std::string(Engine) == "kvm" && !Kvm) {
        continue;
      }
      SCOPED_TRACE(Engine);
      const std::string Json = TempPath(std::to_string(Documents.size()) + ".json");
      std::vector<std::string> Arguments = {"--engine", Engine, "--json", Json};
      Arguments.insert(Arguments.end(), Each.Arguments.begin(), Each.Arguments.end());
      Arguments.push_back(Example(Each.Image));
      const CommandResult Run = commandtest::RunCommand(SMMPOSTCODE_SMMSIM, Arguments);
      Documents.push_back(Json);
      EXPECT_EQ(Run.ExitStatus, Each.ExitStatus) << Run.Out << Run.Err;
      for (const std::string& Line : Each.Lines) {
        EXPECT_NE(Run.Out.find("\n" + Line + "\n"), std::string::npos) << Line << "\n" << Run.Out;
      }
      // Every access lies in the message, but those the case expects past it.
      size_t Past = 0;
      for (const std::string& Line : LinesStartingWith(Run.Out, "    os: ")) {
        const size_t At = Line.find("os+0x", 8);
        ASSERT_NE(At, std::string::npos) << Line;
        const uint64_t Offset = std::stoull(Line.substr(At + 5), nullptr, 16);
        EXPECT_GE(Offset, 0x18U) << Line;
        Past += Offset >= 0x18 + Each.MessageBytes ? 1 : 0;
      }
      EXPECT_EQ(Past != 0, Each.AccessesPastMessage) << Run.Out;
      const std::vector<std::string> Violations = LinesStartingWith(Run.Out, "    violation: ");
      EXPECT_EQ(Violations.size(), Past) << Run.Out;
      for (const std::string& Line : Violations) {
        EXPECT_EQ(Line.rfind("    violation: pointer: read at offset 0x", 0), 0U) << Line;
        EXPECT_NE(Line.find("of the communicate message (os+0x"), std::string::npos) << Line;
        EXPECT_NE(Line.find("past its 12 bytes, at SumHandler+0x"), std::string::npos) << Line;
      }
      const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Json);
      ASSERT_TRUE(Document.has_value());
      EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, Run.Out, Run.ExitStatus), "");
      if (FirstReport.has_value()) {
        EXPECT_EQ(WithoutFirstLine(Run.Out), WithoutFirstLine(*FirstReport));
      } else {
        FirstReport = Run.Out;
      }
    }
  }
  EXPECT_EQ(jsoncheck::SchemaErrors(Documents), "");
  for (const std::string& Path : Documents) {
    unlink(Path.c_str());
  }
  for (const std::string& Path : {Greeting, Overlong, Sound}) {
    unlink(Path.c_str());
  }
}

TEST_F(CommunicateExample, AHandlerReachesAnotherThroughSmiManage) {
  const std::string Message = MessageFile("relay", {'r', 'e', 'l', 'a', 'y', ' ', 'm', 'e'});
  std::optional<std::string> FirstReport;
  for (const char* Engine : {"process", "kvm"}) {
    SCOPED_TRACE(Engine);
    if (std::string(Engine) == "kvm" && smmsim::kvm::KvmUnavailableReason().has_value()) {
      std::printf("the kvm engine is not available here: checked on the process engine alone\n");
      continue;
    }
    const CommandResult Run = commandtest::RunCommand(
        SMMPOSTCODE_SMMSIM,
        {"--engine", Engine, "--communicate", "4B1E7C92-6D3A-4E05-8C77-1A9F2E64B3D0=" + Message,
         Example("CommunicateRelay")});
    EXPECT_EQ(Run.ExitStatus, 0) << Run.Out << Run.Err;
    for (const std::string& Line :
         {std::string("  handler RelayHandler (image+0x"),
          std::string("    call SmiManage(type 9C2A4F18-7E5B-4D31-A60E-5B3C81F7249A, context null, "
                      "buffer os+0x18, size 8) -> EFI_SUCCESS: UpperHandler (image+0x"),
          std::string("      +0x0    52 45 4C 41 59 20 4D 45\n"),
          std::string("  SmiManage -> EFI_SUCCESS\n"),
          std::string("isolation: 0 violations in 1 SMI\n")}) {
      EXPECT_NE(Run.Out.find(Line), std::string::npos) << Line << "\n" << Run.Out;
    }
    if (FirstReport.has_value()) {
      EXPECT_EQ(WithoutFirstLine(Run.Out), WithoutFirstLine(*FirstReport));
    } else {
      FirstReport = Run.Out;
    }
  }
  unlink(Message.c_str());
}

}  // namespace
