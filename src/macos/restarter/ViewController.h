// The restarter's window: writes the restart script, runs it through
// AppleScript with the user's own rights, and walks through the timed steps.
#import <AppKit/AppKit.h>

@interface ViewController : NSViewController {
  NSButton *uninstall_button;
  NSButton *tickImageView;
  NSTextField *unInstall_Label;
  NSProgressIndicator *uninstall_ProgressBar;
  NSTextField *execPath;
}

@property (nonatomic, assign) IBOutlet NSButton *uninstall_button;
@property (nonatomic, assign) IBOutlet NSButton *tickImageView;
@property (nonatomic, assign) IBOutlet NSTextField *unInstall_Label;
@property (nonatomic, assign) IBOutlet NSProgressIndicator *uninstall_ProgressBar;
@property (nonatomic, assign) IBOutlet NSTextField *execPath;

- (IBAction)Execute:(id)sender;
- (void)restart:(NSURL *)restartPath;
- (void)waitRestart;
- (void)finishRestart;
- (BOOL)CreateRestartService:(NSURL *)path;

@end
