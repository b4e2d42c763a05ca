// Compiled by the FormatCheck tests, never linked: each CHECK_ case must fail to compile.
#include "print/Format.h"

UINTN FormatCheckCases(CHAR8* Narrow, CHAR16* Wide, const EFI_GUID* Guid) {
  UINTN Written = FormatWithFlags(Narrow, 8, 0, "%*.*d %a %p%%", 1, 2, 3, "x", Guid);
  Written += FormatWideText(Wide, 16, u"%g %s %-5r\n", Guid, u"w", EFI_SUCCESS);
#ifdef CHECK_FormatTakesMoreArgumentsThanGiven
  Written += FormatWithFlags(Narrow, 8, 0, "Pci(0x%x,0x%x)", 1);
#endif
#ifdef CHECK_FormatTakesFewerArgumentsThanGiven
  Written += FormatWideText(Wide, 16, u"Pci(0x%x)", 1, 2);
#endif
#ifdef CHECK_FormatArgumentDoesNotSuitItsConversion
  Written += FormatWideText(Wide, 16, u"Uri(%s)", "narrow text for %s");
#endif
  return Written;
}
