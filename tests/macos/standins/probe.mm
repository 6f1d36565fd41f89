// Test probe of the GNUstep build: records the window's state in the trace
// after each step, and takes commands from the FIFO that ZORVEX_PROBE_FIFO
// names, one JSON array of strings a line:
//   ["click", SELECTOR]       clicks the window's button that sends SELECTOR (e.g. "Execute:")
//   ["alert", INDEX]          clicks button INDEX ("0" first) of the alert on screen
//   ["send", SELECTOR, TEXT]  sends SELECTOR with TEXT to the controller
//   ["logswitch", TEXT]       sets the logger's bLogEnable
//   ["log", TEXT]             logs TEXT through the logger
//   ["snapshot", TAG]         records the state now
//   ["geometry"]              records the screen centres of the buttons, for xdotool
#import "gnustep_compat.h"
#import "trace.h"

#include <fcntl.h>
#include <objc/runtime.h>
#include <unistd.h>

static NSViewController *g_controller = nil;
static NSAlert *g_alert = nil;
static int g_fifo = -1;
static NSMutableString *g_pending = nil;

static NSNumber *Flag(BOOL value)
{
  return [NSNumber numberWithInt:value ? 1 : 0];
}

static id Outlet(NSString *name)
{
  return [g_controller valueForKey:name];
}

void ZVProbeSnapshot(NSString *tag)
{
  if (g_controller == nil) {
    return;
  }
  NSButton *button = Outlet(@"uninstall_button");
  NSButton *tick = Outlet(@"tickImageView");
  NSTextField *label = Outlet(@"unInstall_Label");
  NSProgressIndicator *bar = Outlet(@"uninstall_ProgressBar");
  NSTextField *path = Outlet(@"execPath");
  NSMutableDictionary *state = [NSMutableDictionary dictionaryWithObjectsAndKeys:
    tag, @"tag",
    [label stringValue], @"status", Flag([label isHidden]), @"status_hidden",
    [NSNumber numberWithDouble:[bar doubleValue]], @"progress", Flag([bar isHidden]), @"progress_hidden",
    [button title], @"button", Flag([button isEnabled]), @"button_enabled", Flag([button isHidden]), @"button_hidden",
    Flag([tick isHidden]), @"tick_hidden", nil];
  if (path != nil) {
    [state setObject:[path stringValue] forKey:@"exec_path"];
  }
  ZVTrace(@"state", state);
}

// The first button below view, in view order, for which match holds.
static NSButton *FindButton(NSView *view, BOOL (*match)(NSButton *, id), id key)
{
  if ([view isKindOfClass:[NSButton class]] && match((NSButton *)view, key)) {
    return (NSButton *)view;
  }
  NSArray *children = [view subviews];
  for (NSUInteger i = 0; i < [children count]; ++i) {
    NSButton *found = FindButton([children objectAtIndex:i], match, key);
    if (found != nil) {
      return found;
    }
  }
  return nil;
}

static BOOL Sends(NSButton *button, id selectorName)
{
  return sel_isEqual([button action], NSSelectorFromString(selectorName));
}

static BOOL Titled(NSButton *button, id title)
{
  return [[button title] isEqualToString:title];
}

static NSButton *ButtonSending(NSView *view, SEL action)
{
  return FindButton(view, Sends, NSStringFromSelector(action));
}

static NSButton *ButtonTitled(NSView *view, NSString *title)
{
  return FindButton(view, Titled, title);
}

// Screen centre of a view in X11 coordinates (origin top left).
static NSDictionary *Centre(NSView *view)
{
  NSRect inWindow = [view convertRect:[view bounds] toView:nil];
  NSPoint origin = [[view window] convertBaseToScreen:inWindow.origin];
  double height = [[NSScreen mainScreen] frame].size.height;
  return [NSDictionary dictionaryWithObjectsAndKeys:
    [NSNumber numberWithInt:(int)(origin.x + inWindow.size.width / 2)], @"x",
    [NSNumber numberWithInt:(int)(height - origin.y - inWindow.size.height / 2)], @"y", nil];
}

// The buttons of the alert's panel on screen, in the alert's order.
static NSArray *AlertPanelButtons()
{
  NSMutableArray *found = [NSMutableArray array];
  NSWindow *panel = [NSApp modalWindow];
  NSArray *buttons = [g_alert buttons];
  for (NSUInteger i = 0; panel != nil && i < [buttons count]; ++i) {
    NSButton *button = ButtonTitled([panel contentView], [[buttons objectAtIndex:i] title]);
    if (button != nil) {
      [found addObject:button];
    }
  }
  return found;
}

// What a click on an enabled button does: its action goes to its target.
static void Press(NSButton *button)
{
  if (button != nil && [button isEnabled]) {
    [NSApp sendAction:[button action] to:[button target] from:button];
    // A modal loop notices that it was stopped only with the next event.
    [NSApp postEvent:[NSEvent otherEventWithType:NSApplicationDefined location:NSZeroPoint modifierFlags:0
                                       timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0]
             atStart:NO];
  }
}

// Commands are carried out in alerts and while a button tracks the mouse too: a
// click whose release was lost leaves the loop tracking until the next click.
static void AddToEveryLoop(NSTimer *timer)
{
  NSRunLoop *loop = [NSRunLoop mainRunLoop];
  [loop addTimer:timer forMode:NSDefaultRunLoopMode];
  [loop addTimer:timer forMode:NSModalPanelRunLoopMode];
  [loop addTimer:timer forMode:NSEventTrackingRunLoopMode];
}

static void RecordGeometry()
{
  NSMutableDictionary *where = [NSMutableDictionary dictionary];
  NSView *root = [g_controller view];
  const char *actions[] = {"Execute:", "OnCancel:", "Open:"};
  for (const char *action : actions) {
    NSButton *button = ButtonSending(root, sel_getUid(action));
    if (button != nil && [button window] != nil) {
      [where setObject:Centre(button) forKey:[NSString stringWithUTF8String:action]];
    }
  }
  // A blank spot inside the window's top left corner, to bring it to the front.
  NSRect content = [root convertRect:[root bounds] toView:nil];
  NSPoint corner = [[root window] convertBaseToScreen:NSMakePoint(content.origin.x + 4, NSMaxY(content) - 4)];
  double height = [[NSScreen mainScreen] frame].size.height;
  [where setObject:[NSDictionary dictionaryWithObjectsAndKeys:[NSNumber numberWithInt:(int)corner.x], @"x",
                                 [NSNumber numberWithInt:(int)(height - corner.y)], @"y", nil]
            forKey:@"blank"];
  if (g_alert != nil) {
    NSMutableArray *buttons = [NSMutableArray array];
    NSArray *alertButtons = AlertPanelButtons();
    for (NSUInteger i = 0; i < [alertButtons count]; ++i) {
      [buttons addObject:Centre([alertButtons objectAtIndex:i])];
    }
    [where setObject:buttons forKey:@"alert"];
  }
  ZVTrace(@"geometry", where);
}

// One command, run once from a timer even if a modal loop that it opens
// fires the timer again.
@interface ZVCommand : NSObject {
  NSArray *words;
  BOOL done;
}
- (instancetype)initWithWords:(NSArray *)theWords;
- (void)fire:(NSTimer *)timer;
@end

@interface ZVProbe : NSObject
+ (void)poll:(NSTimer *)timer;
+ (void)click:(NSString *)selectorName;
+ (void)answerAlert:(NSNumber *)index;
@end

@implementation ZVProbe

+ (void)click:(NSString *)selectorName
{
  Press(ButtonSending([g_controller view], NSSelectorFromString(selectorName)));
}

+ (void)answerAlert:(NSNumber *)index
{
  NSArray *buttons = AlertPanelButtons();
  if ([index unsignedIntegerValue] < [buttons count]) {
    Press([buttons objectAtIndex:[index unsignedIntegerValue]]);
  }
}

// Commands run after this poll returns, so a modal loop they open can poll too.
+ (void)run:(NSString *)line
{
  id words = [NSJSONSerialization JSONObjectWithData:[line dataUsingEncoding:NSUTF8StringEncoding]
                                             options:0 error:NULL];
  if (![words isKindOfClass:[NSArray class]] || [words count] == 0) {
    ZVTrace(@"bad_command", [NSDictionary dictionaryWithObject:line forKey:@"line"]);
    return;
  }
  ZVCommand *command = [[[ZVCommand alloc] initWithWords:words] autorelease];
  NSTimer *timer = [NSTimer timerWithTimeInterval:0 target:command selector:@selector(fire:)
                                         userInfo:nil repeats:NO];
  AddToEveryLoop(timer);
}

+ (void)poll:(NSTimer *)timer
{
  char buffer[512];
  ssize_t got;
  while ((got = read(g_fifo, buffer, sizeof buffer)) > 0) {
    [g_pending appendString:[[[NSString alloc] initWithBytes:buffer length:got
                                                    encoding:NSUTF8StringEncoding] autorelease]];
  }
  NSRange end;
  while ((end = [g_pending rangeOfString:@"\n"]).location != NSNotFound) {
    NSString *line = [g_pending substringToIndex:end.location];
    [g_pending deleteCharactersInRange:NSMakeRange(0, end.location + 1)];
    if ([line length] > 0) {
      [self run:line];
    }
  }
}

// Ready once the application's event loop runs (a terminate before that is lost).
+ (void)loaded
{
  if (![NSApp isRunning]) {
    [self performSelector:@selector(loaded) withObject:nil afterDelay:0.05];
    return;
  }
  ZVProbeSnapshot(@"loaded");
  ZVTrace(@"ready", nil);
}

@end

@implementation ZVCommand

- (instancetype)initWithWords:(NSArray *)theWords
{
  self = [super init];
  words = [theWords copy];
  return self;
}

- (void)dealloc
{
  [words release];
  [super dealloc];
}

- (void)fire:(NSTimer *)timer
{
  if (done) {
    return;
  }
  done = YES;
  NSString *verb = [words objectAtIndex:0];
  NSString *argument = [words count] > 1 ? [words objectAtIndex:1] : @"";
  // Only these commands use the logger: its first use deletes the last run's log.
  Class logger = NSClassFromString(@"Logger");
  if ([verb isEqualToString:@"send"] && [words count] > 2) {
    [g_controller performSelector:NSSelectorFromString(argument) withObject:[words objectAtIndex:2]];
    ZVProbeSnapshot(argument);
  } else if ([verb isEqualToString:@"logswitch"]) {
    [[logger performSelector:@selector(sharedInstance)] setValue:argument forKey:@"bLogEnable"];
  } else if ([verb isEqualToString:@"log"]) {
    [[logger performSelector:@selector(sharedInstance)] performSelector:@selector(LogtheString:)
                                                                withObject:argument];
  } else if ([verb isEqualToString:@"click"]) {
    [ZVProbe click:argument];
  } else if ([verb isEqualToString:@"alert"]) {
    [ZVProbe answerAlert:[NSNumber numberWithInt:[argument intValue]]];
  } else if ([verb isEqualToString:@"snapshot"]) {
    ZVProbeSnapshot(argument);
  } else if ([verb isEqualToString:@"geometry"]) {
    RecordGeometry();
  }
  ZVTrace(@"done", [NSDictionary dictionaryWithObject:words forKey:@"command"]);
}

@end

@interface NSAlert (ZVProbe)
- (NSInteger)zv_runModal;
@end

@implementation NSAlert (ZVProbe)
- (NSInteger)zv_runModal
{
  g_alert = self;
  NSMutableArray *titles = [NSMutableArray array];
  NSArray *buttons = [self buttons];
  for (NSUInteger i = 0; i < [buttons count]; ++i) {
    [titles addObject:[[buttons objectAtIndex:i] title]];
  }
  ZVTrace(@"alert", [NSDictionary dictionaryWithObjectsAndKeys:
    [self messageText], @"message", [self informativeText], @"informative",
    titles, @"buttons", [NSNumber numberWithInt:(int)[self alertStyle]], @"style", nil]);
  NSInteger answer = [self zv_runModal];
  ZVTrace(@"alert_answer", [NSDictionary dictionaryWithObject:[NSNumber numberWithInt:(int)answer] forKey:@"answer"]);
  g_alert = nil;
  return answer;
}
@end

static IMP g_execute = NULL;

static void ProbedExecute(id self, SEL _cmd, id sender)
{
  ((void (*)(id, SEL, id))g_execute)(self, _cmd, sender);
  ZVProbeSnapshot(@"Execute:");
}

static void InstallProbe(NSViewController *controller)
{
  g_controller = controller;
  Method execute = class_getInstanceMethod([controller class], @selector(Execute:));
  g_execute = method_setImplementation(execute, (IMP)ProbedExecute);
  method_exchangeImplementations(class_getInstanceMethod([NSAlert class], @selector(runModal)),
                                 class_getInstanceMethod([NSAlert class], @selector(zv_runModal)));
  const char *fifo = getenv("ZORVEX_PROBE_FIFO");
  if (fifo != NULL) {
    g_fifo = open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    g_pending = [[NSMutableString alloc] init];
    NSTimer *timer = [NSTimer timerWithTimeInterval:0.05 target:[ZVProbe class] selector:@selector(poll:)
                                           userInfo:nil repeats:YES];
    AddToEveryLoop(timer);
  }
  [[ZVProbe class] performSelector:@selector(loaded) withObject:nil afterDelay:0.2];
}

void ZVProbeViewDidLoad(NSViewController *controller)
{
  if (g_controller == nil && getenv("ZORVEX_PROBE_TRACE") != NULL) {
    InstallProbe(controller);
  }
}
