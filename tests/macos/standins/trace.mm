#import "trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

double ZVMonotonicSeconds(void)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

void ZVTrace(NSString *event, NSDictionary *fields)
{
  const char *path = getenv("ZORVEX_PROBE_TRACE");
  if (path == NULL) {
    return;
  }
  NSMutableDictionary *record = [NSMutableDictionary dictionaryWithDictionary:fields];
  [record setObject:event forKey:@"event"];
  [record setObject:[NSNumber numberWithDouble:ZVMonotonicSeconds()] forKey:@"t"];
  NSData *json = [NSJSONSerialization dataWithJSONObject:record options:0 error:NULL];
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || json == nil) {
    if (fd >= 0) close(fd);
    return;
  }
  NSMutableData *line = [NSMutableData dataWithData:json];
  [line appendBytes:"\n" length:1];
  ssize_t written = write(fd, [line bytes], [line length]);
  (void)written;
  close(fd);
}
