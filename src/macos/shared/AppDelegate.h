#import <AppKit/AppKit.h>

@interface AppDelegate : NSObject <NSApplicationDelegate> {
  NSWindow *window;
}

@property (nonatomic, retain) NSWindow *window;

@end
