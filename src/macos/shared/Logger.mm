#import "Logger.h"
#import "Print.h"

@interface Logger ()
- (instancetype)initShared;
- (NSURL *)logFileURL;
@end

static Logger *g_sharedLogger = nil;

static void CreateSharedLogger(void *)
{
  g_sharedLogger = [[Logger alloc] initShared];
}

@implementation Logger

@synthesize bLogEnable;
@synthesize LogFileName;

+ (Logger *)sharedInstance
{
  static dispatch_once_t once;
  dispatch_once_f(&once, NULL, CreateSharedLogger);
  return g_sharedLogger;
}

- (instancetype)initShared
{
  LogFileName = @"Uninstaller_Log.txt";
  bLogEnable = @"false";
  self = [super init];
  if (self != nil) {
    [self RemovePreviousLogFile];
  }
  return self;
}

// The Documents folder is looked up anew on every call.
- (NSURL *)logFileURL
{
  NSArray *documents = [[NSFileManager defaultManager] URLsForDirectory:NSDocumentDirectory
                                                              inDomains:NSUserDomainMask];
  NSURL *folder = [documents firstObject];
  return folder == nil ? nil : [folder URLByAppendingPathComponent:LogFileName];
}

- (void)RemovePreviousLogFile
{
  NSURL *url = [self logFileURL];
  NSString *path = [url path];
  NSFileManager *files = [NSFileManager defaultManager];
  if (path == nil || ![files fileExistsAtPath:path]) {
    return;
  }
  NSError *error = nil;
  if (![files removeItemAtPath:path error:&error]) {
    ZVPrint([@"Error: " stringByAppendingString:ZVDescribe([error domain])], nil);
  }
}

- (void)LogtheString:(NSString *)Message
{
  if ([bLogEnable caseInsensitiveCompare:@"true"] != NSOrderedSame) {
    return;
  }
  NSString *record = [Message stringByAppendingString:@"\n"];
  NSURL *url = [self logFileURL];
  NSString *path = [url path];
  NSFileHandle *handle = path == nil ? nil : [NSFileHandle fileHandleForWritingAtPath:path];
  if (handle != nil) {
    [handle seekToEndOfFile];
    [handle writeData:[record dataUsingEncoding:NSUTF8StringEncoding]];
    return;
  }
  NSError *error = nil;
  if (path == nil || ![record writeToFile:path atomically:YES encoding:NSUTF8StringEncoding error:&error]) {
    ZVPrint([@"Error creating " stringByAppendingString:ZVDescribe(url)], nil);
  }
}

@end
