// The process engine's child as the kernel describes it: before the first image byte runs it
// holds only the memory the engine shares (the image, SMRAM, the stack, the tables' copies,
// the stub pages), no file at all, no descriptor, and the filter that stops every system call.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/model/SimFirmware.h"
#include "sim/process/ProcessEngine.h"
#include "sim/run/ImageRunner.h"

namespace {

struct ChildMapping {
  uint64_t Start;
  uint64_t End;
  std::string Permissions;
  std::string Name;
};

std::vector<ChildMapping> MappingsOf(pid_t Pid) {
  std::vector<ChildMapping> Found;
  std::ifstream Maps("/proc/" + std::to_string(Pid) + "/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    ChildMapping Mapping{};
    char Dash = 0;
    std::string Offset;
    std::string Device;
    std::string Inode;
    std::istringstream Fields(Line);
    Fields >> std::hex >> Mapping.Start >> Dash >> Mapping.End >> Mapping.Permissions >> Offset >>
        Device >> Inode;
    std::getline(Fields >> std::ws, Mapping.Name);
    Found.push_back(Mapping);
  }
  return Found;
}

class ProcessChild : public testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Image = smmsim::LoadImageFile(SMMPOSTCODE_TEST_IMAGE, Error, &Firmware.ImageSpace());
    ASSERT_TRUE(Image.has_value()) << Error;
    Firmware.SetImageRange(Image->Base(), Image->SizeOfImage());
    Engine.Prepare(*Image, Firmware, std::chrono::milliseconds(5000));
    ASSERT_NE(Engine.Child(), nullptr);
  }
  smmsim::SimFirmware Firmware;
  std::optional<smmsim::LoadedImage> Image;
  smmsim::process::ProcessEngine Engine;
};

TEST_F(ProcessChild, HoldsNothingButTheSharedMemory) {
  const std::vector<ChildMapping> Mappings = MappingsOf(Engine.Child()->Pid());
  ASSERT_FALSE(Mappings.empty());
  const auto Base = reinterpret_cast<uintptr_t>(Image->Base());
  for (const ChildMapping& Mapping : Mappings) {
    SCOPED_TRACE(Mapping.Name + " " + Mapping.Permissions);
    // The vsyscall page is no mapping of the process; everything else is the engine's file.
    if (Mapping.Name == "[vsyscall]") {
      continue;
    }
    EXPECT_EQ(Mapping.Name.rfind("/memfd:smmsim-child-memory", 0), 0U);
    if (Mapping.Permissions.find('x') != std::string::npos) {
      const bool Stubs = Mapping.Start >= smmsim::process::StubPage &&
                         Mapping.End <= smmsim::process::BootStubPage + 4096;
      const bool InImage = Mapping.Start >= Base && Mapping.End <= Base + Image->SizeOfImage();
      EXPECT_TRUE(Stubs || InImage) << std::hex << Mapping.Start;
    }
  }
}

TEST_F(ProcessChild, HasNoDescriptorAndEverySystemCallStopsForTheParent) {
  const std::string Proc = "/proc/" + std::to_string(Engine.Child()->Pid());
  DIR* Descriptors = opendir((Proc + "/fd").c_str());
  ASSERT_NE(Descriptors, nullptr);
  size_t Count = 0;
  while (const dirent* Entry = readdir(Descriptors)) {
    Count += Entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(Descriptors);
  EXPECT_EQ(Count, 0U);
  std::ifstream Status(Proc + "/status");
  std::string Line;
  std::string Seccomp;
  while (std::getline(Status, Line)) {
    if (Line.rfind("Seccomp:", 0) == 0) {
      Seccomp = Line;
    }
  }
  EXPECT_EQ(Seccomp, "Seccomp:\t2");  // filter mode
}

}  // namespace
