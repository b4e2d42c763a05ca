// Image only: the compiler may emit calls to these three; they resolve to our own routines.
#include "base/Memory.h"

extern "C" {

void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Count) {
  return CopyBytes(Destination, Source, Count);
}

void* memmove(void* Destination, const void* Source, __SIZE_TYPE__ Count) {
  return CopyBytes(Destination, Source, Count);
}

void* memset(void* Buffer, int Value, __SIZE_TYPE__ Count) {
  return FillBytes(Buffer, Count, static_cast<UINT8>(Value));
}
}
