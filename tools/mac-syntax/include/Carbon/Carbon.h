// Stand-in for the system header of the same name in the syntax check (see ../../apple.h):
// the keyboard-layout calls of the typer, each written from the documentation page named
// beside it (developer.apple.com/documentation/...). Values are placeholders where nothing
// depends on them; the real build on a Mac uses the SDK.
#pragma once
#pragma clang system_header

#include "../../apple.h"

#ifdef __cplusplus
extern "C" {
#endif

// kernel/uint8, kernel/uint16, kernel/uint32, kernel/osstatus, kernel/optionbits
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t OSStatus;
typedef UInt32 OptionBits;
enum { noErr = 0 };

// corefoundation/cfdata, corefoundation/cfdatagetbyteptr(_:)
typedef const struct __CFData* CFDataRef;
const UInt8* CFDataGetBytePtr(CFDataRef theData);
// corefoundation/cfequal(_:_:), corefoundation/cfretain(_:)
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFTypeRef CFRetain(CFTypeRef cf);

// coregraphics/cgeventflags/maskshift (kCGEventFlagMaskShift)
enum { kCGEventFlagMaskShift = 0x00020000 };

// carbon/tisinputsourceref
typedef struct __TISInputSource* TISInputSourceRef;
// carbon/tiscopycurrentkeyboardinputsource() (TISCopyCurrentKeyboardInputSource)
TISInputSourceRef TISCopyCurrentKeyboardInputSource(void);
// carbon/tiscopycurrentkeyboardlayoutinputsource() (TISCopyCurrentKeyboardLayoutInputSource)
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void);
// carbon/tisgetinputsourceproperty(_:_:) (TISGetInputSourceProperty)
void* TISGetInputSourceProperty(TISInputSourceRef inputSource, CFStringRef propertyKey);
// carbon/ktispropertyunicodekeylayoutdata, carbon/ktispropertyinputsourceid
extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;
extern const CFStringRef kTISPropertyInputSourceID;

// coreservices/uckeyboardlayout
typedef struct UCKeyboardLayout UCKeyboardLayout;
// coreservices/1390584-uckeytranslate (UCKeyTranslate)
OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, UInt16 virtualKeyCode,
                        UInt16 keyAction, UInt32 modifierKeyState, UInt32 keyboardType,
                        OptionBits keyTranslateOptions, UInt32* deadKeyState,
                        UniCharCount maxStringLength, UniCharCount* actualStringLength,
                        UniChar unicodeString[]);
// coreservices/kuckeyactiondown (kUCKeyActionDown)
enum { kUCKeyActionDown = 0 };
// coreservices/lmgetkbdtype() (LMGetKbdType)
UInt8 LMGetKbdType(void);

// carbon/shiftkey (Event Manager modifier bits); carbon/kvk_shift: the left Shift key
enum { shiftKey = 0x0200 };
enum { kVK_Shift = 0x38 };

#ifdef __cplusplus
}  // extern "C"
#endif
