#import "ViewController.h"

#import "Logger.h"
#import "MainQueue.h"
#import "Print.h"
#import "ScriptFile.h"

static NSString *const kLaunchAgentsFolder = @"/Library/LaunchAgents";
static NSString *const kLaunchAgentLabel = @"Ostrel.ZorvexDisplayService";
static NSString *const kScriptName = @"restartDrevol";

static void Log(NSString *message)
{
  [[Logger sharedInstance] LogtheString:message];
}

@interface ViewController ()
- (void)clearOutlets;
- (void)showSuccess;
@end

@implementation ViewController

@synthesize uninstall_button;
@synthesize tickImageView;
@synthesize unInstall_Label;
@synthesize uninstall_ProgressBar;
@synthesize execPath;

// Both constructors start with no outlets connected.
- (void)clearOutlets
{
  uninstall_button = nil;
  tickImageView = nil;
  unInstall_Label = nil;
  uninstall_ProgressBar = nil;
  execPath = nil;
}

- (instancetype)initWithCoder:(NSCoder *)coder
{
  [self clearOutlets];
  return [super initWithCoder:coder];
}

- (instancetype)initWithNibName:(NSString *)nibNameOrNil bundle:(NSBundle *)nibBundleOrNil
{
  [self clearOutlets];
  return [super initWithNibName:nibNameOrNil bundle:nibBundleOrNil];
}

- (void)viewDidLoad
{
  [super viewDidLoad];
  [uninstall_ProgressBar setHidden:YES];
  [tickImageView setHidden:YES];
}

- (id)representedObject
{
  return [super representedObject];
}

- (void)setRepresentedObject:(id)representedObject
{
  [super setRepresentedObject:representedObject];
}

- (IBAction)Execute:(id)sender
{
  if ([[uninstall_button title] isEqualToString:NSLocalizedString(@"OK", @"")]) {
    [NSApp terminate:self];
    return;
  }
  [uninstall_button setEnabled:NO];
  [unInstall_Label setHidden:NO];
  [uninstall_ProgressBar setHidden:NO];
  [unInstall_Label setStringValue:NSLocalizedString(@"Preparing restart Quorvel", @"")];
  [uninstall_ProgressBar setDoubleValue:10];
  [uninstall_ProgressBar setDoubleValue:15];
  NSURL *temporary = [NSURL fileURLWithPath:NSTemporaryDirectory() isDirectory:YES];
  NSURL *script = [temporary URLByAppendingPathComponent:kScriptName];
  ZVRemoveOldScript([script path]);
  ZVPrint([@"Restart Path = " stringByAppendingString:ZVDescribe(script)], nil);
  ZVAfterOnMainQueue(0.5, self, @selector(restart:), script);
}

- (void)restart:(NSURL *)restartPath
{
  [self CreateRestartService:restartPath];
  [unInstall_Label setStringValue:NSLocalizedString(@"Unloading Quorvel", @"")];
  [[uninstall_ProgressBar animator] setDoubleValue:25];
  [[uninstall_ProgressBar animator] setDoubleValue:35];
  NSString *source = ZVShellScriptSource([restartPath path], @"");
  Log([@"Running Script = " stringByAppendingString:source]);
  NSDictionary *error = nil;
  NSAppleScript *script = [[[NSAppleScript alloc] initWithSource:source] autorelease];
  // Blocks until the script has ended.
  if ([script executeAndReturnError:&error] != nil) {
    [NSThread sleepForTimeInterval:1.0];
    Log(@"Successfully run Script");
  }
  ZVAfterOnMainQueue(5.0, self, @selector(waitRestart), nil);
  ZVAfterOnMainQueue(8.0, self, @selector(finishRestart), nil);
}

- (void)waitRestart
{
  [unInstall_Label setStringValue:NSLocalizedString(@"Restarting Quorvel", @"")];
  [[uninstall_ProgressBar animator] setDoubleValue:55];
  [[uninstall_ProgressBar animator] setDoubleValue:65];
}

- (void)finishRestart
{
  [[uninstall_ProgressBar animator] setDoubleValue:95];
  [[uninstall_ProgressBar animator] setDoubleValue:100];
  ZVAfterOnMainQueue(2.0, self, @selector(showSuccess), nil);
}

- (void)showSuccess
{
  [unInstall_Label setStringValue:NSLocalizedString(@"Successfully restarted Quorvel", @"")];
  [uninstall_button setTitle:NSLocalizedString(@"OK", @"")];
  [uninstall_button setHidden:NO];
  [uninstall_button setEnabled:YES];
  [tickImageView setHidden:NO];
}

- (BOOL)CreateRestartService:(NSURL *)path
{
  NSString *agent = [NSString stringWithFormat:@"\"%@/%@.plist\"", kLaunchAgentsFolder, kLaunchAgentLabel];
  NSArray *lines = [NSArray arrayWithObjects:
    @"#!/bin/zsh",
    @"# Delete AgentFiles",
    [@"launchctl stop " stringByAppendingString:agent],
    [@"launchctl remove " stringByAppendingString:agent],
    [@"launchctl unload -w " stringByAppendingString:agent],
    @"sleep 1",
    [@"launchctl load -w " stringByAppendingString:agent],
    [@"launchctl start " stringByAppendingString:agent],
    @"exit 0",
    nil];
  ZVWriteScript(ZVJoinScriptLines(lines), path);
  return YES;
}

@end
