// NSAppleScript that never runs its source: it records the source and answers
// with the outcome the test chose in ZORVEX_APPLESCRIPT_RESULT ("success",
// "failure" or "cancel", the dismissed credentials prompt), after
// ZORVEX_APPLESCRIPT_SECONDS of blocking like a real run.
#import "gnustep_compat.h"
#import "trace.h"

static NSMutableDictionary *g_sources = nil;

static NSValue *Key(id script)
{
  return [NSValue valueWithNonretainedObject:script];
}

@implementation NSAppleScript (ZVStandIn)

- (instancetype)initWithSource:(NSString *)source
{
  self = [self init];
  if (self != nil) {
    if (g_sources == nil) {
      g_sources = [[NSMutableDictionary alloc] init];
    }
    [g_sources setObject:[[source copy] autorelease] forKey:Key(self)];
  }
  return self;
}

- (NSAppleEventDescriptor *)executeAndReturnError:(NSDictionary **)errorInfo
{
  NSString *source = [g_sources objectForKey:Key(self)];
  const char *chosen = getenv("ZORVEX_APPLESCRIPT_RESULT");
  NSString *outcome = chosen ? [NSString stringWithUTF8String:chosen] : @"success";
  ZVProbeSnapshot(@"script");
  ZVTrace(@"applescript", [NSDictionary dictionaryWithObjectsAndKeys:
    source ? source : @"", @"source", outcome, @"outcome", nil]);
  const char *seconds = getenv("ZORVEX_APPLESCRIPT_SECONDS");
  if (seconds != NULL) {
    [NSThread sleepForTimeInterval:atof(seconds)];
  }
  [g_sources removeObjectForKey:Key(self)];
  if ([outcome isEqualToString:@"success"]) {
    return [[[NSAppleEventDescriptor alloc] init] autorelease];
  }
  if (errorInfo != NULL) {
    BOOL cancelled = [outcome isEqualToString:@"cancel"];
    *errorInfo = [NSDictionary dictionaryWithObjectsAndKeys:
      cancelled ? @"User canceled." : @"The administrator script failed.", @"NSAppleScriptErrorMessage",
      [NSNumber numberWithInt:cancelled ? -128 : 1], @"NSAppleScriptErrorNumber", nil];
  }
  return nil;
}

@end
