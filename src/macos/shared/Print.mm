#import "Print.h"

#include <stdarg.h>
#include <stdio.h>

NSString *ZVDescribe(id value)
{
  return value == nil ? @"nil" : [value description];
}

NSString *ZVDescribeOptional(id value)
{
  return value == nil ? @"nil" : [NSString stringWithFormat:@"Optional(%@)", [value description]];
}

void ZVPrint(id first, ...)
{
  NSMutableString *line = [NSMutableString stringWithString:ZVDescribe(first)];
  va_list values;
  va_start(values, first);
  for (id value = va_arg(values, id); value != nil; value = va_arg(values, id)) {
    [line appendString:@" "];
    [line appendString:ZVDescribe(value)];
  }
  va_end(values);
  [line appendString:@"\n"];
  fputs([line UTF8String], stdout);
  fflush(stdout);
}
