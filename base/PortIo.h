// Port output, one fixed instruction each so the simulator can recognise the encoding.
#pragma once

#include "firmware/EfiTypes.h"

inline VOID WriteIoPort16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Value), "d"(Port) : "memory");
}
