// The rule for malformed nodes, the same for every printer.
//
// A node is malformed for its printer when it is shorter than the printer's fixed layout, or
// when a text the printer would print does not end (with its zero) inside the node's Length.
// A printer whose node has one fixed size and whose text shows every byte of it takes the
// exact form of the check, so that a longer node, whose extra bytes its text would lose,
// counts as malformed too: then every printed node reads back to the same bytes.
// Such a node prints in the generic form (HardwarePath(0x1,0A0B) and the like, or
// Path(0x7F,0x2,...) for types without a name), which the generic parsers read back to the
// same bytes. A printer decides before it appends anything, so the generic form is never
// mixed with its own; and it reads nothing outside the node's Length.
#pragma once

#include "devicepath/DevicePathCodec.h"

// The generic form of any node: the type's name (or "Path" and the type), the subtype and
// every byte after the header in hexadecimal. A printer in its own right too (see the tables).
extern "C" VOID EFIAPI GenericNodeToText(TextOutputBuffer* Buffer,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, BOOLEAN DisplayOnly,
                                         BOOLEAN AllowShortcuts);

inline VOID AppendMalformedNodeText(TextOutputBuffer* Buffer,
                                    const EFI_DEVICE_PATH_PROTOCOL* Node) {
  GenericNodeToText(Buffer, Node, false, false);
}

// A printer's first step: its node's fixed layout, or null after the node has been printed
// in the generic form because it is shorter than the layout.
//   const PCI_DEVICE_PATH* Pci = NodeLayoutOrGenericText<PCI_DEVICE_PATH>(Buffer, Node);
//   if (Pci == nullptr) return;
template <typename Layout>
const Layout* NodeLayoutOrGenericText(TextOutputBuffer* Buffer,
                                      const EFI_DEVICE_PATH_PROTOCOL* Node) {
  const Layout* Fields = NodeLayout<Layout>(ViewDeviceNode(Node));
  if (Fields == nullptr) {
    AppendMalformedNodeText(Buffer, Node);
  }
  return Fields;
}

// The same for a node of one fixed size: any other Length prints in the generic form.
template <typename Layout>
const Layout* ExactNodeLayoutOrGenericText(TextOutputBuffer* Buffer,
                                           const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node->Length.Get() != sizeof(Layout)) {
    AppendMalformedNodeText(Buffer, Node);
    return nullptr;
  }
  return NodeLayout<Layout>(ViewDeviceNode(Node));
}
