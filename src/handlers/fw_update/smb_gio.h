#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Copies a firmware package (a file or a folder tree) from an SMB share with the
// desktop's gio tool, run as the desktop user, so that the user's own mounts and
// stored credentials reach the share; the daemon holds none.
class SMBgio {
public:
    SMBgio();
    SMBgio(const std::string& source, const std::string& destination);
    ~SMBgio();

    void setSrcPath(const std::string& source);
    void setDstPath(const std::string& destination);
    // Bytes that the next file copy may write; 0 stops the copy. Unset: no limit.
    void setRoom(std::function<uint64_t()> room);

    bool mount();
    bool bIsMounted();
    bool copyFile();
    bool copyFile(const std::string& from, const std::string& to);
    bool unMount();

    // Runs gio with these words as the desktop user; each word reaches gio as one
    // argument and no shell reads it. Exit status, or -1 when nothing could run.
    int runUserProcess(const std::vector<std::string>& gioWords, std::string& errText, std::string& outText);

    // The same with input on gio's standard input (null: none) and a limit on the
    // size of each file that gio writes (0: none).
    int runUserProcess(const std::vector<std::string>& gioWords, std::string& errText, std::string& outText,
                       const std::string* input, uint64_t fileSizeLimit);

    // Longest time one gio command may take before it is ended (seconds).
    static unsigned m_commandTimeLimit;

private:
    bool mounted;
    std::string source;  // never with a password
    std::string destination;
    std::function<uint64_t()> room;
};

// The text quoted for the POSIX shell as one word (for log lines).
std::string ShellQuote(const std::string& text);
