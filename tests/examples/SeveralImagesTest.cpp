// Several example drivers in one SMRAM and one protocol database: the consumer finds the
// producer's protocol in either load order (looked up, or through a notify), its handler calls
// into the producer's image, and an image whose entry fails is unloaded while the next entries
// and the scenario still run. Through smmsim on both engines, and through the run itself with
// the images called in this process, which takes several images today.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/model/DirectCalls.h"
#include "sim/run/ScenarioRunner.h"
#include "tests/examples/ExampleRun.h"
#include "tests/sim/JsonReportCheck.h"

namespace {

using examples::ImagePath;

// Calls the images in this process, through the in-process calls the test program attaches.
class InProcessEngine : public smmsim::ImageEngine {
 public:
  void Prepare(std::span<const smmsim::LoadedImage* const>, smmsim::SimFirmware&,
               std::chrono::milliseconds) override {}
  smmsim::ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                const smmsim::ImageCallOptions& Options) override {
    return smmsim::AttachedDirectCalls()->Call(Routine, Arguments, Options);
  }
  std::string Description() const override { return "in this process"; }
};

struct InProcessRun {
  std::string Out;
  int Status = -1;
};

InProcessRun RunInProcess(smmsim::RunRequest Request, const std::vector<std::string>& Names,
                          const std::optional<std::string>& Json = std::nullopt) {
  Request.ImagePath = ImagePath(Names[0]);
  for (size_t Index = 1; Index < Names.size(); ++Index) {
    Request.MoreImagePaths.push_back(ImagePath(Names[Index]));
  }
  InProcessEngine Engine;
  testing::internal::CaptureStdout();
  InProcessRun Run;
  Run.Status = smmsim::RunImageScenario(Request, Engine, Json);
  Run.Out = testing::internal::GetCapturedStdout();
  return Run;
}

// The images given, then software SMI Value.
InProcessRun RunInProcess(const std::vector<std::string>& Names, const std::string& Value,
                          const std::optional<std::string>& Json = std::nullopt) {
  smmsim::RunRequest Request;
  Request.Steps = {
      {smmsim::StepKind::SoftwareSmi, static_cast<UINT8>(std::stoul(Value, nullptr, 0))}};
  return RunInProcess(Request, Names, Json);
}

// Offsets and stack depths change with every build; the facts around them do not.
std::string Masked(const std::string& Report) {
  return std::regex_replace(std::regex_replace(Report, std::regex("\\+0x[0-9A-F]+\\)"), "+0x…)"),
                            std::regex("stack: [0-9]+ bytes"), "stack: … bytes");
}

bool Holds(const std::string& Report, const std::string& Line) {
  return Masked(Report).find(Line) != std::string::npos;
}

struct OrderCase {
  std::vector<std::string> Images;
  std::vector<std::string> Lines;  // each in the report, in this order
};

// The consumer's handler, its call into the producer's image, and the code it got.
const std::string ConsumerSmi =
    std::string("SMI 1: software SMI 0x51\n") +
    "  handler WritesProducersProgressCode (ProtocolConsumer+0x…) (handle 1) -> EFI_SUCCESS\n" +
    "    out 0x80 <- 0xC0DE (16-bit)\n";
const std::string ProducerGuid = "3C6E5B1D-8F24-4A7B-9E05-71C2D84F36AB";

// The lines that show the protocol reached the consumer, for each order.
const OrderCase OrderCases[] = {
    {{"ProtocolProducer", "ProtocolConsumer"},
     {"entry point ImageEntryPoint (ProtocolProducer+0x…)", "  SmmInstallProtocolInterface(",
      "entry point ImageEntryPoint (ProtocolConsumer+0x…)",
      "  SmmLocateProtocol(" + ProducerGuid + ") -> EFI_SUCCESS\n", ConsumerSmi}},
    {{"ProtocolConsumer", "ProtocolProducer"},
     {"  SmmLocateProtocol(" + ProducerGuid + ") -> EFI_NOT_FOUND (not offered by the simulator)\n",
      "  SmmRegisterProtocolNotify(" + ProducerGuid +
          ", notify ProgressProtocolInstalled (ProtocolConsumer+0x…)) -> EFI_SUCCESS",
      "entry point ImageEntryPoint (ProtocolProducer+0x…)",
      "  protocol notify(ProgressProtocolInstalled (ProtocolConsumer+0x…), " + ProducerGuid +
          ", ProducerInterface (ProtocolProducer+0x…)",
      ConsumerSmi}},
};

void ExpectLinesInOrder(const std::string& Report, const std::vector<std::string>& Lines) {
  const std::string Text = Masked(Report);
  size_t At = 0;
  for (const std::string& Line : Lines) {
    const size_t Found = Text.find(Line, At);
    EXPECT_NE(Found, std::string::npos) << Line << "\nnot after the lines before it in\n" << Text;
    At = Found == std::string::npos ? At : Found + Line.size();
  }
}

TEST(SeveralImages, TheConsumerFindsTheProducersProtocolInEitherOrder) {
  for (const OrderCase& Case : OrderCases) {
    SCOPED_TRACE(Case.Images[0] + " first");
    const InProcessRun Run = RunInProcess(Case.Images, "0x51");
    EXPECT_EQ(Run.Status, 0) << Run.Out;
    ExpectLinesInOrder(Run.Out, Case.Lines);
    // Installed by the second image, the protocol is none the simulator failed to offer.
    EXPECT_FALSE(Holds(Run.Out, "not offered by the simulator: ")) << Run.Out;
  }
}

TEST(SeveralImages, BothEnginesReportBothOrdersTheSame) {
  for (const OrderCase& Case : OrderCases) {
    SCOPED_TRACE(Case.Images[0] + " first");
    std::optional<std::string> Refused;
    const std::vector<examples::SmmsimRun> Runs = examples::RunOnEachEngine(
        "--sw-smi 0x51 " + ImagePath(Case.Images[0]) + " " + ImagePath(Case.Images[1]), &Refused);
    if (Refused.has_value()) {
      GTEST_SKIP() << *Refused;
    }
    for (const examples::SmmsimRun& Run : Runs) {
      EXPECT_EQ(Run.Status, 0) << Run.Out << Run.Err;
      ExpectLinesInOrder(Run.Out, Case.Lines);
    }
  }
}

// The same file twice is two images, each its own copy in SMRAM, named apart.
TEST(SeveralImages, AFileGivenTwiceIsTwoImagesNamedApart) {
  const InProcessRun Run =
      RunInProcess({"ProtocolProducer", "ProtocolProducer", "ProtocolConsumer"}, "0x51");
  EXPECT_EQ(Run.Status, 0) << Run.Out;
  ExpectLinesInOrder(Run.Out,
                     {"entry point ImageEntryPoint (ProtocolProducer+0x…)",
                      "entry point ImageEntryPoint (ProtocolProducer#2+0x…)",
                      "ProducerInterface (ProtocolProducer#2+0x…)) -> EFI_SUCCESS", ConsumerSmi});
}

// The first image's entry fails: the SMM core unloads it, the next entries run, and so does
// the scenario; the exit status says an entry failed, and the list names what it needed.
const std::vector<std::string> FailingFirst = {"NeedsUnofferedProtocol", "ProtocolProducer",
                                               "ProtocolConsumer"};
const std::vector<std::string> FailingFirstLines = {
    "entry point ImageEntryPoint (NeedsUnofferedProtocol+0x…)",
    "entry returned EFI_NOT_FOUND\n",
    "entry point ImageEntryPoint (ProtocolProducer+0x…)",
    "entry returned EFI_SUCCESS\n",
    "entry point ImageEntryPoint (ProtocolConsumer+0x…)",
    "entry returned EFI_SUCCESS\n",
    "    out 0x80 <- 0xC0DE (16-bit)\n",
    std::string("not offered by the simulator: 2 protocols\n") +
        "  26EEB3DE-B689-492E-80F0-BE8BD7DA4BA7  EFI_SMM_CONFIGURATION_PROTOCOL\n" +
        "  9B2D4E71-05A3-4C8E-B16F-2A7DE09358C4\n"};

TEST(SeveralImages, AnEntryThatFailsUnloadsItsImageAndTheNextEntriesRun) {
  const InProcessRun Run = RunInProcess(FailingFirst, "0x51");
  EXPECT_EQ(Run.Status, 1) << Run.Out;
  ExpectLinesInOrder(Run.Out, FailingFirstLines);
}

// When every entry failed nothing is left to run: no signal, no SMI.
TEST(SeveralImages, WhenEveryEntryFailsNoSmiIsRaised) {
  const InProcessRun Run =
      RunInProcess({"NeedsUnofferedProtocol", "NeedsUnofferedProtocol"}, "0x51");
  EXPECT_EQ(Run.Status, 1) << Run.Out;
  ExpectLinesInOrder(Run.Out, {"entry point ImageEntryPoint (NeedsUnofferedProtocol+0x…)",
                               "entry returned EFI_NOT_FOUND\n",
                               "entry point ImageEntryPoint (NeedsUnofferedProtocol#2+0x…)",
                               "entry returned EFI_NOT_FOUND\n"});
  EXPECT_FALSE(Holds(Run.Out, "SMI 1")) << Run.Out;
  EXPECT_FALSE(Holds(Run.Out, "scenario done")) << Run.Out;
}

// Our driver's entry fails when its root registration does, after its second dispatcher's
// handler, which it cannot take back, was registered: the SMM core unloads the image, and the
// event that would reach that handler passes it by, saying why, in the text and the document.
TEST(SeveralImages, AnSmiPassesByAHandlerLeftInAnUnloadedImage) {
  smmsim::RunRequest Request;
  Request.Config.Faults.RootRegisterReturns(EFI_OUT_OF_RESOURCES);
  Request.Steps = {{smmsim::StepKind::Auxiliary, 0}};
  const std::string Path = "/tmp/smmsim-unloaded-" + std::to_string(getpid()) + ".json";
  const InProcessRun Run = RunInProcess(Request, {"SmmPostCode", "ProtocolProducer"}, Path);
  EXPECT_EQ(Run.Status, 1) << Run.Out;
  ExpectLinesInOrder(
      Run.Out,
      {std::string("  left registered with the second dispatcher: handler ") +
           "AuxiliarySmiPostCodeHandler (SmmPostCode+0x…) (handle ",
       "entry point ImageEntryPoint (ProtocolProducer+0x…)", "SMI 1: second dispatcher event\n",
       "  handler AuxiliarySmiPostCodeHandler (SmmPostCode+0x…) (handle ",
       ") -> not called: its image was unloaded\nscenario done: 1 SMI, 0 port writes\n"});
  const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Path);
  ASSERT_TRUE(Document.has_value());
  EXPECT_EQ(jsoncheck::SchemaErrors({Path}), "");
  EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, Run.Out, Run.Status), "");
  EXPECT_EQ((*Document)["smis"][0]["handlers"][0]["result"], "not called: its image was unloaded");
  std::remove(Path.c_str());
}

// The consumer, loaded first, registers its notify and then fails for want of the software
// dispatcher: the notify is named as left behind, and the producer's install passes it by.
TEST(SeveralImages, ANotifyLeftInAnUnloadedImageIsNamedAndNotCalled) {
  smmsim::RunRequest Request;
  Request.Config.Faults.MakeAbsent(smmsim::SimProtocol::SwDispatch);
  Request.Steps = {};
  const std::string Path = "/tmp/smmsim-notify-left-" + std::to_string(getpid()) + ".json";
  const InProcessRun Run = RunInProcess(Request, {"ProtocolConsumer", "ProtocolProducer"}, Path);
  EXPECT_EQ(Run.Status, 1) << Run.Out;
  ExpectLinesInOrder(
      Run.Out,
      {"entry returned EFI_NOT_FOUND\n",
       "  left registered with the SMM database: notify ProgressProtocolInstalled "
       "(ProtocolConsumer+0x…) for " +
           ProducerGuid + " (notify registration 1)\n",
       "  protocol notify(ProgressProtocolInstalled (ProtocolConsumer+0x…), " + ProducerGuid,
       ") -> EFI_NOT_STARTED (not called: its image was unloaded)\nentry returned EFI_SUCCESS\n"});
  const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Path);
  ASSERT_TRUE(Document.has_value());
  EXPECT_EQ(jsoncheck::SchemaErrors({Path}), "");
  EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, Run.Out, Run.Status), "");
  std::remove(Path.c_str());
}

TEST(SeveralImages, BothEnginesReportAFailedEntryTheSame) {
  std::optional<std::string> Refused;
  std::string Arguments = "--sw-smi 0x51";
  for (const std::string& Image : FailingFirst) {
    Arguments += " " + ImagePath(Image);
  }
  const std::vector<examples::SmmsimRun> Runs = examples::RunOnEachEngine(Arguments, &Refused);
  if (Refused.has_value()) {
    GTEST_SKIP() << *Refused;
  }
  for (const examples::SmmsimRun& Each : Runs) {
    EXPECT_EQ(Each.Status, 1) << Each.Out << Each.Err;
    ExpectLinesInOrder(Each.Out, FailingFirstLines);
    EXPECT_NE(Each.Err.find("smmsim: the entry point of NeedsUnofferedProtocol returned "
                            "EFI_NOT_FOUND: the image failed to load, and the SMM core unloads "
                            "it\n"),
              std::string::npos)
        << Each.Err;
  }
}

// A fault in the second image is placed in it by name and RVA, as a lone image's is by "image".
// The engines name the fault itself each in its own words, so each is checked alone.
TEST(SeveralImages, AFaultIsPlacedInTheImageItHappenedIn) {
  if (std::string(SMMPOSTCODE_SMMSIM).empty()) {
    GTEST_SKIP() << "smmsim is not built";
  }
  const std::regex Place(
      "smmsim:   at RIP IsolationProbe\\+0x([0-9A-F]+), image RVA 0x([0-9A-F]+)\n");
  for (const std::string& Engine : examples::Engines()) {
    SCOPED_TRACE(Engine);
    const examples::SmmsimRun Run =
        examples::RunSmmsim("--engine " + Engine + " --sw-smi 64 " + ImagePath("ProtocolProducer") +
                            " " + SMMPOSTCODE_PROBE_IMAGE);
    if (Run.Out.empty() && Run.Err.find("runs one image at a time") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(Run.Status, 3) << Run.Err;
    std::smatch Found;
    ASSERT_TRUE(std::regex_search(Run.Err, Found, Place)) << Run.Err;
    EXPECT_EQ(Found[1].str(), Found[2].str());
  }
}

// The document of a run of several images holds them all, in order, and says what the text
// says; the schema takes it.
TEST(SeveralImages, TheJsonDocumentListsEveryImageAndAgreesWithTheText) {
  const std::string Path = "/tmp/smmsim-several-" + std::to_string(getpid()) + ".json";
  const InProcessRun Run = RunInProcess(
      {"NeedsUnofferedProtocol", "ProtocolConsumer", "ProtocolProducer"}, "0x51", Path);
  const std::optional<nlohmann::json> Document = jsoncheck::ReadDocument(Path);
  ASSERT_TRUE(Document.has_value());
  EXPECT_EQ(jsoncheck::SchemaErrors({Path}), "");
  EXPECT_EQ(jsoncheck::DisagreementWithText(*Document, Run.Out, Run.Status), "");
  ASSERT_EQ((*Document)["images"].size(), 3U);
  EXPECT_EQ((*Document)["images"][2]["entry"]["status"], "EFI_SUCCESS");
  EXPECT_EQ((*Document)["ended"]["reason"], "entry failed");
  EXPECT_EQ((*Document)["ended"]["image"], "NeedsUnofferedProtocol");
  std::remove(Path.c_str());
}

}  // namespace
