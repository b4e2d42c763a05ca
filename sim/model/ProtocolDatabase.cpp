/*
 * Keeps handles and notify registrations as objects in two deques and hands out the objects'
 * addresses as the opaque values the image sees. Objects are emptied or marked cancelled but not
 * erased, so an address is not reused and numbers stay stable. Install queues the new handle on
 * each matching registration and reports the functions to call; NextNotified later takes the
 * handles off that queue.
 */
#include "sim/model/ProtocolDatabase.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace smmsim {

const ProtocolDatabase::HandleObject* ProtocolDatabase::Live(const VOID* Handle) const {
  for (const HandleObject& Each : Handles_) {
    // Only the address is compared and the pointer is not followed, so a value the image made up
    // gives null. So does a handle whose last protocol was removed.
    if (&Each == Handle) {
      return Each.Entries.empty() ? nullptr : &Each;
    }
  }
  return nullptr;
}

const ProtocolDatabase::NotifyObject* ProtocolDatabase::Notify(const VOID* Registration) const {
  for (const NotifyObject& Each : Notifies_) {
    if (&Each == Registration) {
      return Each.Cancelled ? nullptr : &Each;
    }
  }
  return nullptr;
}

ProtocolDatabase::NotifyObject* ProtocolDatabase::Notify(const VOID* Registration) {
  // The const overload does the search; dropping const is sound here because this object is not
  // const.
  return const_cast<NotifyObject*>(std::as_const(*this).Notify(Registration));
}

namespace {

bool Inside(const void* Address, const VOID* Start, size_t Size) {
  // One unsigned comparison covers both ends, as an address below Start wraps to a huge number.
  // With Start 0x1000 and Size 0x200, 0x11FF gives 0x1FF and is inside, 0x1200 gives 0x200 and is
  // not.
  return reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(Start) < Size;
}

}  // namespace

std::vector<ProtocolDatabase::Installed> ProtocolDatabase::InstalledInto(const VOID* Start,
                                                                         size_t Size) const {
  std::vector<Installed> Found;
  for (const HandleObject& Each : Handles_) {
    for (const Entry& Protocol : Each.Entries) {
      if (Inside(Protocol.Interface, Start, Size)) {
        Found.push_back(
            Installed{const_cast<HandleObject*>(&Each), Protocol.Protocol, Protocol.Interface});
      }
    }
  }
  return Found;
}

std::vector<ProtocolDatabase::Registered> ProtocolDatabase::NotifiesInto(const VOID* Start,
                                                                         size_t Size) const {
  std::vector<Registered> Found;
  for (const NotifyObject& Each : Notifies_) {
    if (!Each.Cancelled && Inside(reinterpret_cast<const void*>(Each.Function), Start, Size)) {
      Found.push_back(Registered{&Each, Each.Protocol, Each.Function});
    }
  }
  return Found;
}

// The refusals come before the first change, so a failed install leaves the database, Handle and
// Fire as they were.
EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE& Handle, const EFI_GUID& Protocol, VOID* Interface,
                                     std::vector<Fired>& Fire) {
  HandleObject* Target = nullptr;
  if (Handle != nullptr) {
    Target = const_cast<HandleObject*>(Live(Handle));
    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const Entry& Each : Target->Entries) {
      if (EfiGuidEquals(Each.Protocol, Protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else if (Handles_.size() >= ProtocolHandleLimit) {
    return EFI_OUT_OF_RESOURCES;
  } else {
    // The number is the position from 1, which works because no handle object is ever erased. For
    // the same reason handles that are gone still count towards the limit.
    Handles_.push_back(HandleObject{Handles_.size() + 1, {}});
    Target = &Handles_.back();
    Handle = Target;
  }
  Target->Entries.push_back(Entry{Protocol, Interface});
  // Each GUID is kept once, and Uninstall leaves it here, so the list answers for the past as
  // well.
  if (!EverInstalled(Protocol)) {
    Installed_.push_back(Protocol);
  }
  // The functions are only collected, not called. By the time the caller runs them the handle is
  // already queued, so a notify that asks NextNotified can find it.
  for (NotifyObject& Each : Notifies_) {
    if (!Each.Cancelled && EfiGuidEquals(Each.Protocol, Protocol)) {
      Each.Pending.push_back(Handle);
      Fire.push_back(Fired{Each.Function, Protocol, Interface, Handle});
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID& Protocol,
                                       const VOID* Interface) {
  auto* Target = const_cast<HandleObject*>(Live(Handle));
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto Found =
      std::find_if(Target->Entries.begin(), Target->Entries.end(), [&](const Entry& Each) {
        // The interface has to match too; the right protocol with another pointer counts as not
        // found.
        return EfiGuidEquals(Each.Protocol, Protocol) && Each.Interface == Interface;
      });
  if (Found == Target->Entries.end()) {
    return EFI_NOT_FOUND;
  }
  Target->Entries.erase(Found);
  if (Target->Entries.empty()) {
    // A handle gone is no longer handed out by a notify's queue either.
    for (NotifyObject& Each : Notifies_) {
      std::erase(Each.Pending, Handle);
    }
  }
  return EFI_SUCCESS;
}

std::optional<VOID*> ProtocolDatabase::Find(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  if (const HandleObject* Target = Live(Handle)) {
    for (const Entry& Each : Target->Entries) {
      if (EfiGuidEquals(Each.Protocol, Protocol)) {
        return Each.Interface;
      }
    }
  }
  // No value means the handle lacks the protocol or is not live. A protocol installed with a null
  // interface gives a value that holds null.
  return std::nullopt;
}

std::optional<EFI_HANDLE> ProtocolDatabase::FirstWith(const EFI_GUID& Protocol) const {
  const std::vector<EFI_HANDLE> Found = HandlesWith(Protocol);
  if (Found.empty()) {
    return std::nullopt;
  }
  return Found.front();
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID& Protocol) const {
  std::vector<EFI_HANDLE> Found;
  for (const HandleObject& Each : Handles_) {
    // Find goes through Live, so handles that are gone drop out here.
    if (Find(const_cast<HandleObject*>(&Each), Protocol).has_value()) {
      Found.push_back(const_cast<HandleObject*>(&Each));
    }
  }
  return Found;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> Found;
  for (const HandleObject& Each : Handles_) {
    if (!Each.Entries.empty()) {
      Found.push_back(const_cast<HandleObject*>(&Each));
    }
  }
  return Found;
}

bool ProtocolDatabase::EverInstalled(const EFI_GUID& Protocol) const {
  return std::any_of(Installed_.begin(), Installed_.end(),
                     [&](const EFI_GUID& Each) { return EfiGuidEquals(Each, Protocol); });
}

VOID* ProtocolDatabase::RegisterNotify(const EFI_GUID& Protocol, EFI_SMM_NOTIFY_FN Function) {
  if (Notifies_.size() >= ProtocolNotifyLimit) {
    return nullptr;
  }
  Notifies_.push_back(NotifyObject{Protocol, Function, {}, false});
  // The address stays valid as more are added, since growing a deque at its end does not move its
  // elements.
  return &Notifies_.back();
}

bool ProtocolDatabase::CancelNotify(const EFI_GUID& Protocol, const VOID* Registration) {
  NotifyObject* Target = Notify(Registration);
  if (Target == nullptr || !EfiGuidEquals(Target->Protocol, Protocol)) {
    return false;
  }
  // The object stays in place so that later registrations keep their numbers. Notify no longer
  // returns it, so a second cancel gives false and Install passes it by.
  Target->Cancelled = true;
  Target->Pending.clear();
  return true;
}

std::optional<EFI_HANDLE> ProtocolDatabase::NextNotified(const VOID* Registration) {
  NotifyObject* Target = Notify(Registration);
  if (Target == nullptr || Target->Pending.empty()) {
    return std::nullopt;
  }
  const EFI_HANDLE Next = Target->Pending.front();
  Target->Pending.pop_front();
  return Next;
}

size_t ProtocolDatabase::HandleNumber(const VOID* Handle) const {
  for (const HandleObject& Each : Handles_) {
    // Live is not used here, so a handle that is gone still has its number for the log.
    if (&Each == Handle) {
      return Each.Number;
    }
  }
  return 0;
}

// Counts positions, cancelled registrations included, so a number does not change once given.
size_t ProtocolDatabase::RegistrationNumber(const VOID* Registration) const {
  size_t Number = 0;
  for (const NotifyObject& Each : Notifies_) {
    ++Number;
    if (&Each == Registration) {
      return Number;
    }
  }
  return 0;
}

}  // namespace smmsim
