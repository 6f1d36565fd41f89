// The shell scripts that the applications write into the temporary folder.
#import <Foundation/Foundation.h>

// Lines joined by "\n", no line break after the last.
NSString *ZVJoinScriptLines(NSArray *lines);

// Removes an old script at path, if any; a failure is printed and the caller goes on.
void ZVRemoveOldScript(NSString *path);

// Writes text as UTF-8, atomically, and makes it mode 0755; failures are printed.
void ZVWriteScript(NSString *text, NSURL *url);

// The AppleScript source that runs the script at path through the shell.
NSString *ZVShellScriptSource(NSString *path, NSString *options);

// text as one word between double quotes for sh and zsh: \ " $ and ` escaped.
NSString *ZVDoubleQuoted(NSString *text);

// text as one word between single quotes: each ' written as '\''.
NSString *ZVSingleQuoted(NSString *text);
