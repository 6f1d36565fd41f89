#pragma once

#include <string>

// Path rules for what a package names: the one check used wherever a recipe or a
// share listing names a place in the work folder.

// Something (of any kind, a dangling link too) is at path.
bool PathExists(const std::string& path);

// The recipe's folder and executable entries name a file inside the work folder
// that a command line can carry: relative, no ".." part, no link on the way, no
// white space or double quote, and the file itself not a link.
bool ToolPathInPackage(const std::string& workFolder, const std::string& subFolder, const std::string& executable);
