// Included ahead of every source of the GNUstep build: declares what the
// applications call of macOS's AppKit and Foundation that GNUstep lacks.
// The stand-ins behind these declarations live beside this file.
#ifndef ZV_GNUSTEP_COMPAT_H
#define ZV_GNUSTEP_COMPAT_H

#ifdef __OBJC__
#import <AppKit/AppKit.h>
#import <Foundation/NSAppleScript.h>
#import <Foundation/NSAppleEventDescriptor.h>
#include <dispatch/dispatch.h>

#define NSAlertStyleWarning NSWarningAlertStyle

@interface NSAppleScript (ZVStandIn)
- (instancetype)initWithSource:(NSString *)source;
- (NSAppleEventDescriptor *)executeAndReturnError:(NSDictionary **)errorInfo;
@end

@interface NSFileManager (ZVStandIn)
- (NSArray *)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask;
- (BOOL)setAttributes:(NSDictionary *)attributes ofItemAtPath:(NSString *)path error:(NSError **)error;
@end

@interface NSViewController (ZVStandIn)
- (void)viewDidLoad;
@end

@interface NSView (ZVStandIn)
- (id)animator;
@end
#endif

#endif
