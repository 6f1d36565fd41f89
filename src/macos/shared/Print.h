// Diagnostics on standard output in the form of the platform's print of
// values: the values separated by one blank, the line ended by "\n".
#import <Foundation/Foundation.h>

// Prints the given values as one line; nil ends the list, so a value that
// may be none goes in as ZVDescribe(value).
void ZVPrint(id first, ...);

// The text a print shows for a value; "nil" for none.
NSString *ZVDescribe(id value);

// The text a print shows for an optional value: "Optional(...)" or "nil".
NSString *ZVDescribeOptional(id value);
