// What the macOS files use of Apple's ApplicationServices, declared as Apple's
// CoreFoundation and CoreGraphics headers declare it.
#pragma once

#include <cstdint>

extern "C" {

typedef double CFTimeInterval;

enum CGEventSourceStateID : int32_t {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};

enum CGEventType : uint32_t {
    kCGEventNull = 0,
};
#define kCGAnyInputEventType ((CGEventType)(~0))

CFTimeInterval CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID source, CGEventType event_type);
}
