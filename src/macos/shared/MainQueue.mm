#import "MainQueue.h"

namespace {

struct DelayedCall {
  id target;
  SEL selector;
  id argument;
};

void RunDelayedCall(void *context)
{
  DelayedCall *call = static_cast<DelayedCall *>(context);
  [call->target performSelector:call->selector withObject:call->argument];
  [call->target release];
  [call->argument release];
  delete call;
}

}  // namespace

void ZVAfterOnMainQueue(double seconds, id target, SEL selector, id argument)
{
  DelayedCall *call = new DelayedCall{[target retain], selector, [argument retain]};
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, (int64_t)(seconds * NSEC_PER_SEC)),
                   dispatch_get_main_queue(), call, RunDelayedCall);
}
