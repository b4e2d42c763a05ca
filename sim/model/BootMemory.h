// The simulated firmware's memory outside SMRAM: the system table, boot services and the
// boot-time protocols, the boot-services pool, the entry points of the boot services and a
// page for communication buffers handed in from outside. Each lies in a mapping of its own,
// so while an SMI handler of the image runs the isolation rules can close them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware/SmmProtocols.h"
#include "firmware/SystemTable.h"
#include "sim/model/SmramPool.h"

namespace smmsim {

// What the tables point at for runtime services: a header and no services.
struct RuntimeServicesTable {
  EFI_TABLE_HEADER Hdr;
  VOID* Services[14];
};

struct BootTables {
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  RuntimeServicesTable RuntimeServices;
  EFI_SMM_BASE2_PROTOCOL SmmBase2;
  EFI_SMM_ACCESS2_PROTOCOL SmmAccess2;
  CHAR16 FirmwareVendor[32];
};

class BootMemory {
 public:
  static constexpr size_t PoolSize = size_t{256} * 1024;
  static constexpr size_t CommunicationPageSize = 4096;

  BootMemory();
  ~BootMemory();
  BootMemory(const BootMemory&) = delete;
  BootMemory& operator=(const BootMemory&) = delete;

  BootTables& Tables() { return *Tables_; }
  SmramPool& Pool() { return Pool_; }
  uint8_t* CommunicationPage() { return CommunicationPage_; }

  // "system table+0x8", "commbuffer+0x0", "entry of FreePool (boot services)": what an
  // address outside the pool is; nothing for an address elsewhere.
  std::optional<std::string> Describe(const void* Address) const;

  // Writes one entry point per service: a jump to its routine, named in reports of a call
  // made from an SMI. Returns them in order.
  std::vector<const void*> MakeEntryPoints(
      const std::vector<std::pair<const void*, const char*>>& Services);

 private:
  BootTables* Tables_ = nullptr;
  size_t TablesSize_ = 0;
  SmramPool Pool_;
  uint8_t* EntryPage_ = nullptr;
  uint8_t* CommunicationPage_ = nullptr;
  std::vector<const char*> EntryNames_;
};

}  // namespace smmsim
