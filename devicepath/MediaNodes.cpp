#include "devicepath/MediaNodes.h"

VOID EFIAPI EndInstanceToText(TextOutputBuffer* Buffer, const EFI_DEVICE_PATH_PROTOCOL* Node,
                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  (VOID) Node;
  (VOID) DisplayOnly;
  (VOID) AllowShortcuts;
  AppendFormattedText(Buffer, u",");
}
