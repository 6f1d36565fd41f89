// File logger of the maintenance applications: one record per line in
// "Uninstaller_Log.txt" in the user's Documents folder, off unless bLogEnable
// holds "true" (any case).
#import <Foundation/Foundation.h>

@interface Logger : NSObject {
  NSString *LogFileName;
  NSString *bLogEnable;
}

@property (nonatomic, copy) NSString *bLogEnable;
@property (nonatomic, readonly) NSString *LogFileName;

// The one instance, made on first use (which deletes the previous run's log).
+ (Logger *)sharedInstance;
- (void)LogtheString:(NSString *)Message;
- (void)RemovePreviousLogFile;

@end
