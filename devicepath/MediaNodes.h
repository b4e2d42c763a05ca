// Media, BBS and end nodes. For now: the end-of-instance node, whose text separates the
// instances of a multi-instance path.
#pragma once

#include "devicepath/DevicePathCodec.h"

// Writes "," and nothing else.
extern "C" VOID EFIAPI EndInstanceToText(TextOutputBuffer* Buffer,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);
