// Stand-in for the part of libdispatch that the maintenance applications
// call: the main queue's one-time and delayed calls, run on the main run loop.
#ifndef ZV_STANDIN_DISPATCH_H
#define ZV_STANDIN_DISPATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t dispatch_time_t;
typedef long dispatch_once_t;
typedef struct zv_dispatch_queue_s *dispatch_queue_t;
typedef void (*dispatch_function_t)(void *);

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void *context, dispatch_function_t work);
void dispatch_once_f(dispatch_once_t *predicate, void *context, dispatch_function_t function);

#ifdef __cplusplus
}
#endif

#endif
