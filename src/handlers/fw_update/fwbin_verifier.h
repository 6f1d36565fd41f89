#pragma once

#include <string>
#include <vector>

// Checks of a firmware package in its tool's folder, each run with that folder
// as the working folder; the key ring and the list are named relative to it.
extern const std::string SHA256_FILE;     // "256files": the checksum list
extern const std::string SHA256_SIGFILE;  // "256files.gpg": its detached signature
extern const std::string KEYRING_FILE;    // "zorvexkeys.gpg": the package's key ring

[[nodiscard]] bool VerifyKeyring(const std::string& folder);
bool VerifySha256Signature(const std::string& folder);
// gpg's status lines of one verification name a good and valid signature of a
// trusted key, and no revoked or expired key, expired, bad or unchecked signature.
bool TrustedSignatureStatus(const std::string& status);
bool VerifySha256checksum(const std::string& folder);
bool bHavefwBinchecksum(const std::string& folder, const std::string& toolName);
// The list names the package's recipe.xml (seen from the tool's folder, which is
// subFolder below the package's top), so that the digest check covered it.
bool bHaveRecipeChecksum(const std::string& folder, const std::string& subFolder);
// The names of the checksum list as sha256sum reads them (relative to folder,
// as they stand); names it would read unescaped alone.
std::vector<std::string> SignedListNames(const std::string& folder);
[[nodiscard]] bool VerifyFilesTamper(const std::string& folder);
