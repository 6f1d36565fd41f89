// The test trace: one JSON object a line in the file that ZORVEX_PROBE_TRACE
// names (nothing is written when it is unset).
#import <AppKit/AppKit.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds on the monotonic clock.
double ZVMonotonicSeconds(void);

// Appends {"event": event, "t": now, ...fields} to the trace.
void ZVTrace(NSString *event, NSDictionary *fields);

// Records the window's state with a tag (the probe fills it in).
void ZVProbeSnapshot(NSString *tag);

// Called after a view controller's viewDidLoad.
void ZVProbeViewDidLoad(NSViewController *controller);

#ifdef __cplusplus
}
#endif
