// Prints, for each argument, the forms in which the applications put a text
// into their scripts, each ended by a NUL: between double quotes, between
// single quotes, and the AppleScript source that runs it as a script path.
#import "ScriptFile.h"

#include <stdio.h>

int main(int argc, const char *argv[])
{
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  for (int i = 1; i < argc; ++i) {
    NSString *text = [NSString stringWithUTF8String:argv[i]];
    NSString *forms[] = {ZVDoubleQuoted(text), ZVSingleQuoted(text), ZVShellScriptSource(text, @"")};
    for (NSString *form : forms) {
      fputs([form UTF8String], stdout);
      fputc('\0', stdout);
    }
  }
  [pool release];
  return 0;
}
