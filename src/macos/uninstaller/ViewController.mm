#import "ViewController.h"

#import "Logger.h"
#import "MainQueue.h"
#import "Print.h"
#import "ScriptFile.h"

// Handed by the script to the service program ahead of "remove false"; the
// macOS edition fixes it, the build sets it.
#ifndef QUORVEL_REMOVAL_CODE
#error "QUORVEL_REMOVAL_CODE (three capital letters and four digits) must be set by the build"
#endif
static_assert(sizeof(QUORVEL_REMOVAL_CODE) == 8, "the removal code has seven characters");

static NSString *const kLaunchAgentsFolder = @"/Library/LaunchAgents/";
static NSString *const kLaunchAgentLabel = @"Ostrel.ZorvexDisplayService";
static NSString *const kScriptsFolder = @"/Library/Scripts/";
static NSString *const kServicePath = @"Quorvel/ZorvexDisplayService-MAC";
static NSString *const kJobName = @"Quorvel";
static NSString *const kDataFolderName = @"Quorvel_Files";
static NSString *const kScriptName = @"uninstaller";

static void Log(NSString *message)
{
  [[Logger sharedInstance] LogtheString:message];
}

static NSURL *DocumentsURL()
{
  NSArray *urls = [[NSFileManager defaultManager] URLsForDirectory:NSDocumentDirectory
                                                         inDomains:NSUserDomainMask];
  return [urls firstObject];
}

// Line 15 of the script for one job name: the crontab without its lines.
static NSString *CrontabFilterCommand(NSString *jobName)
{
  return [NSString stringWithFormat:@"crontab -l | grep -v %@  | crontab - %@",
                                    ZVSingleQuoted(jobName), ZVDoubleQuoted(jobName)];
}

@interface ViewController ()
- (void)clearOutlets;
- (void)openPanelDidEnd:(NSOpenPanel *)panel returnCode:(NSInteger)response contextInfo:(void *)context;
@end

@implementation ViewController

@synthesize uninstall_button;
@synthesize tickImageView;
@synthesize unInstall_Label;
@synthesize uninstall_ProgressBar;
@synthesize execPath;
@synthesize uninstallerFile;

// Both constructors start with no outlets connected.
- (void)clearOutlets
{
  uninstall_button = nil;
  tickImageView = nil;
  unInstall_Label = nil;
  uninstall_ProgressBar = nil;
  execPath = nil;
  uninstallerFile = @"";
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

- (void)dealloc
{
  [uninstallerFile release];
  [super dealloc];
}

- (void)viewDidLoad
{
  [super viewDidLoad];
  Log(@"<< Start Uninstaller>>");
  NSString *found = [self GetUninstallerFile];
  [self setUninstallerFile:found == nil ? @"" : found];
  Log([@"uninstaller File  = " stringByAppendingString:uninstallerFile]);
  if ([[NSFileManager defaultManager] fileExistsAtPath:uninstallerFile]) {
    ZVPrint([@"Got the file " stringByAppendingString:uninstallerFile], nil);
  }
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

- (NSString *)GetUninstallerFile
{
  NSURL *resources = [[NSBundle mainBundle] resourceURL];
  ZVPrint([@"GetUninstallerFile = " stringByAppendingString:ZVDescribeOptional(resources)], nil);
  NSString *root = [resources path];
  if (root == nil) {
    return nil;
  }
  NSArray *entries = [[[NSFileManager defaultManager] enumeratorAtPath:root] allObjects];
  for (NSUInteger i = 0; i < [entries count]; ++i) {
    NSString *entry = [entries objectAtIndex:i];
    if ([entry rangeOfString:@"ZorvexDisplayService"].location != NSNotFound) {
      ZVPrint(entry, nil);
      return [[resources URLByAppendingPathComponent:entry] path];
    }
  }
  return nil;
}

- (IBAction)Execute:(id)sender
{
  if ([[uninstall_button title] isEqualToString:NSLocalizedString(@"OK", @"")]) {
    [NSApp terminate:self];
    return;
  }
  if (![self dialogOKCancel:@"Uninstall Quorvel" text:@"Do you wish to uninstall Quorvel"]) {
    return;
  }
  [uninstall_button setEnabled:NO];
  [unInstall_Label setHidden:NO];
  [uninstall_ProgressBar setHidden:NO];
  [unInstall_Label setStringValue:NSLocalizedString(@"Preparing uninstalling", @"")];
  [uninstall_ProgressBar setDoubleValue:10];
  [uninstall_ProgressBar setDoubleValue:15];
  ZVAfterOnMainQueue(1.0, self, @selector(uninstall), nil);
}

- (BOOL)dialogOKCancel:(NSString *)message text:(NSString *)text
{
  NSAlert *alert = [[[NSAlert alloc] init] autorelease];
  [alert setMessageText:message];
  [alert setInformativeText:text];
  [alert setAlertStyle:NSAlertStyleWarning];
  [alert addButtonWithTitle:@"OK"];
  [alert addButtonWithTitle:@"Cancel"];
  return [alert runModal] == NSAlertFirstButtonReturn;
}

- (void)uninstall
{
  if ([self TryUninstallerProgramatically]) {
    Log(@"Successfully uninstaller Third Time (on no file)");
    [uninstall_button setEnabled:YES];
    [uninstall_button setTitle:NSLocalizedString(@"OK", @"")];
    return;
  }
  Log(@"Uninstall Failed 3)");
  [tickImageView setHidden:NO];
  [unInstall_Label setStringValue:@"Uninstall Failed !!"];
  [uninstall_button setEnabled:YES];
  [uninstall_button setTitle:NSLocalizedString(@"OK", @"")];
}

- (BOOL)TryUninstallerProgramatically
{
  NSString *path = [self CreateUninstallerFile];
  Log([@"Programatically creating uninstaller path = " stringByAppendingString:ZVDescribe(path)]);
  if (![[NSFileManager defaultManager] fileExistsAtPath:path]) {
    Log(@"Failed to get file");
  }
  Log(@"Got file");
  NSString *source = ZVShellScriptSource(path, @" with administrator privileges");
  Log([@"Running Script = " stringByAppendingString:source]);
  NSDictionary *error = nil;
  NSAppleScript *script = [[[NSAppleScript alloc] initWithSource:source] autorelease];
  // Blocks until the script has ended; the platform asks for an administrator first.
  NSAppleEventDescriptor *result = [script executeAndReturnError:&error];
  if (result != nil) {
    Log(@"Successfully run Script");
    [uninstall_ProgressBar setDoubleValue:60];
    [unInstall_Label setStringValue:NSLocalizedString(@"Removing associated files!!", @"")];
    ZVAfterOnMainQueue(1.0, self, @selector(finish), nil);
    return YES;
  }
  Log([@"Faild to run Script " stringByAppendingString:ZVDescribe(error)]);
  [uninstall_button setTitle:NSLocalizedString(@"OK", @"")];
  return NO;
}

- (NSString *)CreateUninstallerFile
{
  NSURL *temporary = [NSURL fileURLWithPath:NSTemporaryDirectory() isDirectory:YES];
  NSURL *script = [temporary URLByAppendingPathComponent:kScriptName];
  ZVRemoveOldScript([script path]);
  return [self MakeUninstaller:script] ? [script path] : nil;
}

- (BOOL)MakeUninstaller:(NSURL *)path
{
  NSURL *documents = DocumentsURL();
  NSString *dataFolder = documents == nil ? @"" : [[documents URLByAppendingPathComponent:kDataFolderName] path];
  NSString *agent = [NSString stringWithFormat:@"\"%@%@.plist\"", kLaunchAgentsFolder, kLaunchAgentLabel];
  NSString *service = [kScriptsFolder stringByAppendingString:kServicePath];
  NSArray *lines = [NSArray arrayWithObjects:
    @"#!/bin/zsh",
    @"",
    @"# Delete AgentFiles",
    [NSString stringWithFormat:@"%@ %s remove false", service, QUORVEL_REMOVAL_CODE],
    @"sudo killall ZorvexDisplayService-MAC",
    [@"launchctl stop " stringByAppendingString:agent],
    @"sleep 1",
    [@"launchctl remove " stringByAppendingString:agent],
    @"sleep 1",
    [@"launchctl unload -w " stringByAppendingString:agent],
    @"sleep 1",
    [@"sudo rm " stringByAppendingString:agent],
    [NSString stringWithFormat:@"sudo rm \"%@\"", service],
    [NSString stringWithFormat:@"sudo rm -r \"%@Quorvel\"", kScriptsFolder],
    CrontabFilterCommand(kJobName),
    @"sudo rm -r ~/Documents/Quorvel_Files/*.*",
    @"sudo rm -r ~/Documents/Quorvel_Files",
    // The script runs as root: the path reaches the shell as one literal word.
    [@"sudo rm -r " stringByAppendingString:ZVDoubleQuoted(dataFolder)],
    @"exit 0",
    nil];
  ZVWriteScript(ZVJoinScriptLines(lines), path);
  return YES;
}

- (void)finish
{
  [self RemoveCronJob:kJobName];
  [self RemoveMorvaneFolders];
  Log(@"Completing uninstall");
  [uninstall_ProgressBar setDoubleValue:80];
  [uninstall_ProgressBar setDoubleValue:100];
  [tickImageView setHidden:NO];
  [unInstall_Label setStringValue:NSLocalizedString(@"Successfully uninstalled Quorvel-MAC", @"")];
  [uninstall_button setTitle:NSLocalizedString(@"OK", @"")];
}

- (void)RemoveCronJob:(NSString *)jobName
{
  Log(@"Removing Cron Job");
  [self run:CrontabFilterCommand(jobName)];
}

- (void)RemoveMorvaneFolders
{
  ZVPrint(@"Remove Quorvel", nil);
  [self run:@"rm -r ~/Documents/Quorvel_Files"];
}

- (NSString *)run:(NSString *)command
{
  NSPipe *pipe = [NSPipe pipe];
  NSTask *task = [[[NSTask alloc] init] autorelease];
  [task setLaunchPath:@"/bin/sh"];
  [task setArguments:[NSArray arrayWithObjects:@"-c", command, nil]];
  [task setStandardOutput:pipe];
  [task launch];
  NSData *output = [[pipe fileHandleForReading] readDataToEndOfFile];
  return [[[NSString alloc] initWithData:output encoding:NSUTF8StringEncoding] autorelease];
}

- (IBAction)Open:(id)sender
{
  NSOpenPanel *panel = [NSOpenPanel openPanel];
  [panel setAllowsMultipleSelection:NO];
  [panel setCanChooseFiles:YES];
  [panel setCanChooseDirectories:NO];
  [panel setCanCreateDirectories:NO];
#if defined(__BLOCKS__)
  [panel beginWithCompletionHandler:^(NSModalResponse response) {
    [self openPanelDidEnd:panel returnCode:response contextInfo:NULL];
  }];
#else
  // Compilers without blocks take the panel's delegate form.
  [panel beginSheetForDirectory:nil file:nil types:nil modalForWindow:[[self view] window]
                  modalDelegate:self didEndSelector:@selector(openPanelDidEnd:returnCode:contextInfo:)
                    contextInfo:NULL];
#endif
}

- (void)openPanelDidEnd:(NSOpenPanel *)panel returnCode:(NSInteger)response contextInfo:(void *)context
{
  if (response == NSModalResponseOK) {
    [execPath setStringValue:[[panel URL] path]];
  }
}

- (IBAction)OnCancel:(id)sender
{
  [NSApp terminate:self];
}

@end
