// The handle database of the simulated SMM: handles, each carrying protocol GUIDs with their
// interfaces, and the notifies registered for a protocol. It holds only what the services
// decide from; the services (sim/model/SmstCallbacks.cpp) check the image's pointers and log
// each call, and call the notifies an install fires.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "firmware/SmmSystemTable.h"

namespace smmsim {

// Past this many handles or notify registrations, those gone since included, an install or a
// registration fails with EFI_OUT_OF_RESOURCES: an image that installs in a loop cannot make
// the run's memory grow without end.
inline constexpr size_t ProtocolHandleLimit = 4096;
inline constexpr size_t ProtocolNotifyLimit = 1024;

class ProtocolDatabase {
 public:
  // A notify an install fired, to be called with these arguments.
  struct Fired {
    EFI_SMM_NOTIFY_FN Function = nullptr;
    EFI_GUID Protocol{};
    VOID* Interface = nullptr;
    EFI_HANDLE Handle = nullptr;
  };

  // Adds Protocol with Interface to Handle, or to a new handle when Handle is null (Handle
  // then names it). EFI_INVALID_PARAMETER for a handle this database does not hold or a
  // protocol the handle carries already. The notifies registered for Protocol so far are
  // added to Fire, in the order they were registered.
  EFI_STATUS Install(EFI_HANDLE& Handle, const EFI_GUID& Protocol, VOID* Interface,
                     std::vector<Fired>& Fire);
  // Takes Protocol off Handle when it carries it with Interface (EFI_NOT_FOUND otherwise); a
  // handle left with no protocol is gone. EFI_INVALID_PARAMETER for an unknown handle.
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID& Protocol, const VOID* Interface);

  bool IsHandle(EFI_HANDLE Handle) const { return Live(Handle) != nullptr; }
  // Protocol's interface on Handle, when Handle carries it.
  std::optional<VOID*> Find(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  // The first handle carrying Protocol, in the order the handles were made.
  std::optional<EFI_HANDLE> FirstWith(const EFI_GUID& Protocol) const;
  // Every live handle carrying Protocol, or every live handle, in the order they were made.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Protocol) const;
  std::vector<EFI_HANDLE> Handles() const;
  // Whether Protocol was ever installed, whether still or not.
  bool EverInstalled(const EFI_GUID& Protocol) const;

  // A new registration of Function for later installs of Protocol; null past the limit.
  VOID* RegisterNotify(const EFI_GUID& Protocol, EFI_SMM_NOTIFY_FN Function);
  // Cancels a live registration for Protocol; false when Registration is none.
  bool CancelNotify(const EFI_GUID& Protocol, const VOID* Registration);
  bool IsRegistration(const VOID* Registration) const { return Notify(Registration) != nullptr; }
  // The oldest handle installed for Registration's protocol since it was registered and not
  // yet handed out by this call, which takes it off the queue.
  std::optional<EFI_HANDLE> NextNotified(const VOID* Registration);

  // What points into [Start, Start + Size) (an image the SMM core unloaded): the installs still
  // in force whose interface lies there, and the live notify registrations whose function
  // does, in the order they were made.
  struct Installed {
    EFI_HANDLE Handle = nullptr;
    EFI_GUID Protocol{};
    VOID* Interface = nullptr;
  };
  std::vector<Installed> InstalledInto(const VOID* Start, size_t Size) const;
  struct Registered {
    const VOID* Registration = nullptr;
    EFI_GUID Protocol{};
    EFI_SMM_NOTIFY_FN Function = nullptr;
  };
  std::vector<Registered> NotifiesInto(const VOID* Start, size_t Size) const;

  // A handle's number, from 1 in the order they were made; 0 for one never made here. The
  // same for a notify registration.
  size_t HandleNumber(const VOID* Handle) const;
  size_t RegistrationNumber(const VOID* Registration) const;

 private:
  struct Entry {
    EFI_GUID Protocol;
    VOID* Interface;
  };
  struct HandleObject {
    size_t Number = 0;
    std::vector<Entry> Entries;  // empty: the handle is gone
  };
  struct NotifyObject {
    EFI_GUID Protocol{};
    EFI_SMM_NOTIFY_FN Function = nullptr;
    std::deque<EFI_HANDLE> Pending;
    bool Cancelled = false;
  };

  const HandleObject* Live(const VOID* Handle) const;
  NotifyObject* Notify(const VOID* Registration);
  const NotifyObject* Notify(const VOID* Registration) const;

  // Deques: handles and registrations are their objects' addresses, which never move.
  std::deque<HandleObject> Handles_;
  std::deque<NotifyObject> Notifies_;
  std::vector<EFI_GUID> Installed_;
};

}  // namespace smmsim
