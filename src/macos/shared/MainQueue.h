// Delayed calls on the main dispatch queue, counted from the moment of the call.
#import <Foundation/Foundation.h>

// Sends selector (with argument, or none when the selector takes none) to
// target on the main queue after the given number of seconds; target and
// argument are kept alive until then.
void ZVAfterOnMainQueue(double seconds, id target, SEL selector, id argument);
