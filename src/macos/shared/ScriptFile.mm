#import "ScriptFile.h"
#import "Print.h"

NSString *ZVJoinScriptLines(NSArray *lines)
{
  return [lines componentsJoinedByString:@"\n"];
}

void ZVRemoveOldScript(NSString *path)
{
  NSFileManager *files = [NSFileManager defaultManager];
  if (![files fileExistsAtPath:path]) {
    return;
  }
  NSError *error = nil;
  if (![files removeItemAtPath:path error:&error]) {
    ZVPrint(@"Permissions error: ", ZVDescribe(error), nil);
  }
}

void ZVWriteScript(NSString *text, NSURL *url)
{
  NSError *error = nil;
  if (![text writeToURL:url atomically:YES encoding:NSUTF8StringEncoding error:&error]) {
    ZVPrint(@"error:", ZVDescribe(error), nil);
    return;
  }
  NSDictionary *mode = [NSDictionary dictionaryWithObject:[NSNumber numberWithShort:493]
                                                   forKey:NSFilePosixPermissions];
  if (![[NSFileManager defaultManager] setAttributes:mode ofItemAtPath:[url path] error:&error]) {
    ZVPrint(@"Permissions error: ", ZVDescribe(error), nil);
  }
}

NSString *ZVDoubleQuoted(NSString *text)
{
  NSMutableString *word = [NSMutableString stringWithString:@"\""];
  for (NSUInteger i = 0; i < [text length]; ++i) {
    unichar c = [text characterAtIndex:i];
    if (c == '\\' || c == '"' || c == '$' || c == '`') {
      [word appendString:@"\\"];
    }
    [word appendFormat:@"%C", c];
  }
  [word appendString:@"\""];
  return word;
}

NSString *ZVSingleQuoted(NSString *text)
{
  NSString *inner = [text stringByReplacingOccurrencesOfString:@"'" withString:@"'\\''"];
  return [NSString stringWithFormat:@"'%@'", inner];
}

// A path of plain characters is one shell word as it stands; any other is
// single-quoted. The result is then escaped for an AppleScript string.
static NSString *AppleScriptShellWord(NSString *path)
{
  NSCharacterSet *plain =
    [NSCharacterSet characterSetWithCharactersInString:@"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                        @"0123456789_@%+=:,./-"];
  NSString *word = path;
  if ([path length] == 0 || [path rangeOfCharacterFromSet:[plain invertedSet]].location != NSNotFound) {
    word = ZVSingleQuoted(path);
  }
  word = [word stringByReplacingOccurrencesOfString:@"\\" withString:@"\\\\"];
  return [word stringByReplacingOccurrencesOfString:@"\"" withString:@"\\\""];
}

NSString *ZVShellScriptSource(NSString *path, NSString *options)
{
  NSString *command =
    [NSString stringWithFormat:@"do shell script \"%@\"%@", AppleScriptShellWord(path), options];
  return ZVJoinScriptLines([NSArray arrayWithObjects:@"on run", command, @"end run", nil]);
}
