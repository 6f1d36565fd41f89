// The main queue's delayed calls as run-loop timers on the main thread, in
// every mode the main queue serves (modal panels included).
#import "gnustep_compat.h"
#import "trace.h"

#include <time.h>

struct zv_dispatch_queue_s {
  int unused;
};

static zv_dispatch_queue_s g_mainQueue;
static unsigned g_nextCall = 1;

@interface ZVDelayedCall : NSObject {
@public
  dispatch_function_t work;
  void *context;
  unsigned number;
}
- (void)fire:(NSTimer *)timer;
@end

@implementation ZVDelayedCall
- (void)fire:(NSTimer *)timer
{
  ZVTrace(@"fired", [NSDictionary dictionaryWithObject:[NSNumber numberWithUnsignedInt:number] forKey:@"call"]);
  work(context);
  ZVProbeSnapshot([NSString stringWithFormat:@"call %u", number]);
}
@end

static uint64_t NowNanoseconds()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * NSEC_PER_SEC + now.tv_nsec;
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta)
{
  uint64_t base = when == DISPATCH_TIME_NOW ? NowNanoseconds() : when;
  return base + delta;
}

dispatch_queue_t dispatch_get_main_queue(void)
{
  return &g_mainQueue;
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void *context, dispatch_function_t work)
{
  uint64_t now = NowNanoseconds();
  double seconds = when > now ? (when - now) / 1e9 : 0;
  ZVDelayedCall *call = [[[ZVDelayedCall alloc] init] autorelease];
  call->work = work;
  call->context = context;
  call->number = g_nextCall++;
  ZVTrace(@"scheduled", [NSDictionary dictionaryWithObjectsAndKeys:
    [NSNumber numberWithUnsignedInt:call->number], @"call",
    [NSNumber numberWithDouble:seconds], @"delay", nil]);
  NSTimer *timer = [NSTimer timerWithTimeInterval:seconds target:call selector:@selector(fire:)
                                         userInfo:nil repeats:NO];
  NSRunLoop *loop = [NSRunLoop mainRunLoop];
  [loop addTimer:timer forMode:NSDefaultRunLoopMode];
  [loop addTimer:timer forMode:NSModalPanelRunLoopMode];
  [loop addTimer:timer forMode:NSEventTrackingRunLoopMode];
}

void dispatch_once_f(dispatch_once_t *predicate, void *context, dispatch_function_t function)
{
  // Only the main thread calls it in these applications.
  if (*predicate == 0) {
    *predicate = 1;
    function(context);
  }
}
