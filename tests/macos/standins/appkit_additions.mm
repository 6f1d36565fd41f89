// Calls of macOS's Foundation and AppKit that GNUstep spells differently or lacks.
#import "gnustep_compat.h"
#import "trace.h"

#include <objc/runtime.h>

#include <errno.h>

@implementation NSFileManager (ZVStandIn)

- (NSArray *)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domainMask
{
  NSMutableArray *urls = [NSMutableArray array];
  NSArray *paths = NSSearchPathForDirectoriesInDomains(directory, domainMask, YES);
  for (NSUInteger i = 0; i < [paths count]; ++i) {
    [urls addObject:[NSURL fileURLWithPath:[paths objectAtIndex:i] isDirectory:YES]];
  }
  return urls;
}

- (BOOL)setAttributes:(NSDictionary *)attributes ofItemAtPath:(NSString *)path error:(NSError **)error
{
  errno = 0;
  if ([self changeFileAttributes:attributes atPath:path]) {
    return YES;
  }
  if (error != NULL) {
    NSDictionary *info = [NSDictionary dictionaryWithObject:path forKey:NSFilePathErrorKey];
    *error = [NSError errorWithDomain:NSPOSIXErrorDomain code:errno ? errno : EPERM userInfo:info];
  }
  return NO;
}

@end

@implementation NSView (ZVStandIn)

// No animation here: the proxy is the view itself.
- (id)animator
{
  return self;
}

@end

// GNUstep's storyboard reader drops a bar's displayedWhenStopped="YES", and
// GNUstep hides a stopped bar without it; the applications' bars all carry it.
static void ShowStoppedBars(NSView *view)
{
  if ([view isKindOfClass:[NSProgressIndicator class]]) {
    [(NSProgressIndicator *)view setDisplayedWhenStopped:YES];
  }
  NSArray *children = [view subviews];
  for (NSUInteger i = 0; i < [children count]; ++i) {
    ShowStoppedBars([children objectAtIndex:i]);
  }
}

// GNUstep's view controllers have no viewDidLoad: the base one does nothing,
// and it is called once, when the view is first asked for after it is set.
static NSMutableSet *g_loaded = nil;
static IMP g_view = NULL;

static NSView *ViewLoading(id self, SEL _cmd)
{
  NSView *view = ((NSView * (*)(id, SEL))g_view)(self, _cmd);
  NSValue *key = [NSValue valueWithNonretainedObject:self];
  if (view != nil && ![g_loaded containsObject:key]) {
    [g_loaded addObject:key];
    ShowStoppedBars(view);
    [self viewDidLoad];
    ZVProbeViewDidLoad(self);
  }
  return view;
}

@implementation NSViewController (ZVStandIn)

+ (void)load
{
  g_loaded = [[NSMutableSet alloc] init];
  g_view = method_setImplementation(class_getInstanceMethod(self, @selector(view)), (IMP)ViewLoading);
}

- (void)viewDidLoad
{
}

@end

// macOS names a temporary folder whether or not it can be written (GNUstep
// names none then); the user's TMPDIR, as the test gives it.
NSString *NSTemporaryDirectory(void)
{
  const char *folder = getenv("TMPDIR");
  NSString *path = [NSString stringWithUTF8String:folder != NULL ? folder : "/tmp"];
  return [path hasSuffix:@"/"] ? path : [path stringByAppendingString:@"/"];
}
