// Basic UEFI types, status codes and calling-convention markers shared by the image, the host
// library and the simulator. UINTN is 64 bits in both builds; never use `long` here.
#pragma once

typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef bool BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;
typedef VOID* EFI_HANDLE;
typedef UINTN EFI_STATUS;
typedef UINT32 EFI_MEMORY_TYPE;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

static_assert(sizeof(UINTN) == 8, "UINTN is 64 bits in every build");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UTF-16 code unit");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");
static_assert(sizeof(VOID*) == 8, "pointers are 64 bits");

// Functions that firmware calls, or that are called through firmware tables, use the
// Microsoft x64 convention in both builds.
#define EFIAPI __attribute__((ms_abi))

inline constexpr UINTN EfiErrorBit = 0x8000000000000000ULL;

constexpr EFI_STATUS EfiEncodeError(UINTN Code) { return EfiErrorBit | Code; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiEncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiEncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiEncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiEncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiEncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiEncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiEncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiEncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiEncodeError(9);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiEncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiEncodeError(15);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiEncodeError(20);

// Callers test only the high bit.
constexpr bool EfiIsError(EFI_STATUS Status) { return (Status & EfiErrorBit) != 0; }

// A GUID as it lies in memory: the first three groups little-endian.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(__builtin_offsetof(EFI_GUID, Data4) == 8);

// Byte-wise comparison; used where the firmware matches GUIDs.
constexpr bool EfiGuidEquals(const EFI_GUID& Left, const EFI_GUID& Right) {
  if (Left.Data1 != Right.Data1 || Left.Data2 != Right.Data2 || Left.Data3 != Right.Data3) {
    return false;
  }
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Left.Data4[Index] != Right.Data4[Index]) {
      return false;
    }
  }
  return true;
}

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Memory type the driver asks the SMM pool for.
inline constexpr EFI_MEMORY_TYPE EfiRuntimeServicesData = 6;
