// The uninstaller's window: confirms, writes the uninstall script, runs it
// with administrator rights through AppleScript, then filters the user's
// crontab and removes the data folder with the user's own rights.
#import <AppKit/AppKit.h>

@interface ViewController : NSViewController {
  NSButton *uninstall_button;
  NSButton *tickImageView;
  NSTextField *unInstall_Label;
  NSProgressIndicator *uninstall_ProgressBar;
  NSTextField *execPath;
  NSString *uninstallerFile;
}

@property (nonatomic, assign) IBOutlet NSButton *uninstall_button;
@property (nonatomic, assign) IBOutlet NSButton *tickImageView;
@property (nonatomic, assign) IBOutlet NSTextField *unInstall_Label;
@property (nonatomic, assign) IBOutlet NSProgressIndicator *uninstall_ProgressBar;
@property (nonatomic, assign) IBOutlet NSTextField *execPath;
@property (nonatomic, copy) NSString *uninstallerFile;

- (IBAction)Execute:(id)sender;
- (void)uninstall;
- (BOOL)TryUninstallerProgramatically;
- (void)finish;
- (IBAction)Open:(id)sender;
- (NSString *)GetUninstallerFile;
- (IBAction)OnCancel:(id)sender;
- (NSString *)CreateUninstallerFile;
- (BOOL)MakeUninstaller:(NSURL *)path;
- (void)RemoveMorvaneFolders;
- (void)RemoveCronJob:(NSString *)jobName;
- (NSString *)run:(NSString *)command;
- (BOOL)dialogOKCancel:(NSString *)message text:(NSString *)text;

@end
