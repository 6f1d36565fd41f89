/*
 * Runs the firmware package verification end to end on packages built and signed for the tests,
 * and judges it by its return value and the level-4 lines it logs. The parsers and package checks
 * behind it are also called directly with hand-made lists, status text and folders. A typical test
 * builds a package, sets the trusted signer, clears the log, verifies, and compares the log lines
 * in full. The captured log, the environment variables PATH and TMPDIR, and the time limits and
 * stop flag of FWUPHandler are shared by the whole process, so a test that changes them puts them
 * back before the next one runs.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "fw_fixture.h"
#include "handlers/fw_update/fwbin_verifier.h"
#include "handlers/fw_update/package_entries.h"
#include "handlers/fw_update_handler/fw_update_handler.h"

namespace fs = boost::filesystem;
using fwtest::PackageSpec;

namespace {

// The level-4 lines of the verification, in order.
std::vector<std::string> Failures() {
    std::vector<std::string> out;
    for (const LogLine& l : testlog::Lines())
        if (l.level == 4) out.push_back(l.message);
    return out;
}

// googletest makes a new fixture object for each test, so packages built in m_dir never meet those
// of another test.
class VerifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        fwtest::Signers::Get();
        fwtest::TrustSigner(m_dir, fwtest::Signers::Get().trusted);
        // Comes last so that lines logged while the setting is made do not count as lines of the
        // verification.
        testlog::Clear();
    }
    // Returns the path of the tool inside the package, which is what VerifyFWSignature takes; the
    // package's own top folder is m_dir/name. A test that builds several packages must give each
    // its own name, or they would share a folder.
    std::string Build(const PackageSpec& spec, const std::string& name = "pkg") {
        fwtest::BuildPackage(m_dir.file(name), spec);
        return m_dir.file(name) + "/" + spec.subFolder + "/" + spec.executable;
    }
    TempDir m_dir;
};

TEST_F(VerifierTest, SoundPackagePasses) {
    EXPECT_TRUE(FWUPHandler::VerifyFWSignature(Build(PackageSpec())));
    EXPECT_EQ(std::vector<std::string>{}, Failures());
    EXPECT_EQ(1, testlog::Count("Sha256 verification success", 7));
}

// One way to spoil a sound package, with the exact level-4 lines expected from it, in order. The
// spoil member is a plain function pointer, so the lambdas given for it cannot capture anything.
struct SpoiltCase {
    const char* label;
    void (*spoil)(PackageSpec&);
    std::vector<std::string> lines;
};

// Comparing the whole list of lines shows which check refused the package and that no other check
// logged a failure. With a digest mismatch, for example, the two checksum lines must stand alone,
// which means the key ring and the signature were accepted. In the ring cases the signer is
// switched together with the ring, so the signature still fits the ring and only the trust in the
// key is missing.
TEST_F(VerifierTest, EachCheckFailsAlone) {
    const std::vector<SpoiltCase> cases = {
        {"ring without the trusted key", [](PackageSpec& s) { s.ringKeys = {"other"}; s.signer = "other"; },
         {"Untrusted keyring file", "Keyring verification failed"}},
        {"key whose user id holds the trusted digits",
         [](PackageSpec& s) { s.ringKeys = {"lookalike"}; s.signer = "lookalike"; },
         {"Untrusted keyring file", "Keyring verification failed"}},
        {"signed by another key of the ring", [](PackageSpec& s) { s.signer = "other"; },
         {"shafile signature verification failed"}},
        {"signed by the look-alike in a ring with the trusted key",
         [](PackageSpec& s) { s.signer = "lookalike"; s.ringKeys = {"trusted", "lookalike"}; },
         {"shafile signature verification failed"}},
        {"digest mismatch", [](PackageSpec& s) { s.spoilDigest = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
        {"listed file missing", [](PackageSpec& s) { s.dropListedFile = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
        {"tool not listed", [](PackageSpec& s) { s.listTool = false; },
         {"fwBinary is not listed in checksum file"}},
        {"tool's line malformed", [](PackageSpec& s) { s.breakToolLine = true; },
         {"Checksum verification failed", "sha256 files verification failed"}},
    };
    for (const SpoiltCase& c : cases) {
        SCOPED_TRACE(c.label);
        PackageSpec spec;
        c.spoil(spec);
        // The cases lie side by side in the vector, so the pointer difference is the index of the
        // case and gives every package a folder of its own.
        std::string tool = Build(spec, "pkg-" + std::to_string(&c - &cases[0]));
        testlog::Clear();
        bool ok = FWUPHandler::VerifyFWSignature(tool);
        EXPECT_FALSE(ok);
        EXPECT_EQ(c.lines, Failures());
    }
}

// Keys that gpg still reports as making a valid signature: one revoked in the
// ring that the package carries, one expired, one whose signature expired, and
// a key that signs with a subkey. Made once, in a home of their own; the past is
// gpg's faked system time.
class AgedSigners {
public:
    // The keys are made on the first call and shared by later callers. The destructor runs at
    // process exit and removes the home.
    static AgedSigners& Get() {
        static AgedSigners signers;
        return signers;
    }
    ~AgedSigners() {
        // gpg leaves an agent running for its home. It is ended before the folder goes, since it
        // would otherwise live on after the tests.
        std::system(("gpgconf --homedir " + fwtest::Quote(m_home) + " --kill all >/dev/null 2>&1").c_str());
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        boost::system::error_code ec;
        fs::remove_all(m_home, ec);
    }
    // Replaces the package's signature and key ring: key signs (with options), the ring holds key alone.
    void Resign(const std::string& folder, const std::string& key, const std::string& options) const {
        // 256files itself stays as it was built, so the digests still hold and only the signature
        // changes. --yes lets gpg overwrite the signature already there. The options are left
        // unquoted because they can be several arguments, such as a faked time followed by a
        // signature expiry.
        fwtest::Sh("cd " + fwtest::Quote(folder) + " && " + Gpg() + " " + options + " --yes --local-user " + key +
                   " --detach-sign -o 256files.gpg 256files 2>/dev/null");
        Export(folder, key);
    }
    // Puts the key with the revocation that gpg made for it into the package's ring; the key
    // itself stays unrevoked here (in a home of its own), so it can sign again.
    void Revoke(const std::string& folder, const std::string& key) const {
        // Writes the same ring file as Resign, so it has to be called after it; the other way
        // round, Resign would put the unrevoked key back.
        std::string home = fwtest::MakeTempFolder("gpg-revoke");
        std::string gpg = "gpg --batch --quiet --homedir " + fwtest::Quote(home);
        // The public key has to be in the ring before its revocation can be imported.
        fwtest::Sh(Gpg() + " --export " + key + " | " + gpg + " --import 2>/dev/null");
        // gpg puts a colon before the BEGIN line of the revocation certificates it stores, so that
        // none is imported by accident. The sed command takes it off.
        fwtest::Sh("sed 's/^:-----BEGIN/-----BEGIN/' " + fwtest::Quote(m_home + "/openpgp-revocs.d/" + key + ".rev") +
                   " | " + gpg + " --import 2>/dev/null");
        fwtest::Sh(gpg + " --export " + key + " > " + fwtest::Quote(folder + "/zorvexkeys.gpg"));
        std::system(("gpgconf --homedir " + fwtest::Quote(home) + " --kill all >/dev/null 2>&1").c_str());
        boost::system::error_code ec;
        fs::remove_all(home, ec);
    }

    // Fingerprints of 40 upper-case hex digits. The subkey is the one that signs for primary,
    // which can only certify.
    std::string revoked, expired, old, primary, subkey;

private:
    // The expired key and the old key are both made at kPast. The first lives for one day, so it
    // can sign at kPastNoon but has long expired by the real clock; the second never expires.
    AgedSigners() : m_home(fwtest::MakeTempFolder("gpg-aged")) {
        revoked = Make("Revoked Signer <revoked@example.org>", "never", "");
        expired = Make("Expired Signer <expired@example.org>", "1d", kPast);
        old = Make("Old Signer <old@example.org>", "never", kPast);
        primary = Make("Subkey Signer <subkey@example.org>", "never", "", "cert");
        fwtest::Sh(Gpg() + " --quick-add-key " + primary + " ed25519 sign never 2>/dev/null");
        std::smatch m;
        std::string listing = fwtest::ShOut(Gpg() + " --with-colons --fingerprint --list-keys " + primary);
        // In gpg's colon listing the fpr record that follows a sub record belongs to that subkey.
        // Searching for fpr alone would find the primary key's fingerprint, which comes first.
        static const std::regex sub("\nsub:[^\n]*\nfpr:::::::::([0-9A-F]{40}):");
        if (!std::regex_search(listing, m, sub)) throw std::runtime_error("no signing subkey");
        subkey = m[1].str();
        // The trailing "!" makes gpg use exactly this subkey. Callers sign with that form, so the
        // map is keyed by it and leads back to the primary key for the export.
        m_primaryOf[subkey + "!"] = primary;
    }
    // Loopback pinentry with an empty passphrase keeps gpg from asking for anything, both when a
    // key is made and when it signs later. The result is the start of a shell command, to which
    // callers add their options.
    std::string Gpg() const {
        return "gpg --batch --quiet --homedir " + fwtest::Quote(m_home) + " --pinentry-mode loopback --passphrase ''";
    }
    // Makes a key and returns the fingerprint of its primary key. An empty value for when means
    // the real clock. The user id must be unique in this home, because the new key is looked up by
    // it and the first fingerprint in the listing is taken.
    std::string Make(const std::string& uid, const char* expiry, const char* when, const char* usage = "sign") {
        std::string faked = *when ? std::string(" --faked-system-time ") + when : "";
        fwtest::Sh(Gpg() + faked + " --quick-gen-key " + fwtest::Quote(uid) + " ed25519 " + usage + " " + expiry +
                   " 2>/dev/null");
        std::string listing = fwtest::ShOut(Gpg() + " --with-colons --fingerprint --list-keys " + fwtest::Quote(uid));
        std::smatch m;
        static const std::regex fpr("\nfpr:::::::::([0-9A-F]{40}):");
        if (!std::regex_search(listing, m, fpr)) throw std::runtime_error("no fingerprint for " + uid);
        return m[1].str();
    }
    // A key that is not in the map is its own primary, so only the "!" form of the subkey is
    // translated.
    std::string PrimaryOf(const std::string& key) const {
        auto found = m_primaryOf.find(key);
        return found == m_primaryOf.end() ? key : found->second;
    }

    void Export(const std::string& folder, const std::string& key) const {
        fwtest::Sh(Gpg() + " --export " + PrimaryOf(key) + " > " + fwtest::Quote(folder + "/zorvexkeys.gpg"));
    }

public:
    // gpg's time format, year to second with a T before the hour. kPastNoon is twelve hours later,
    // inside the one-day life of the expired key.
    static constexpr const char* kPast = "20200101T000000";
    static constexpr const char* kPastNoon = "20200101T120000";

private:
    std::string m_home;
    std::map<std::string, std::string> m_primaryOf;
};

// Signs a sound package again with an aged key and makes that same key the trusted one, so an
// unknown signer can never be the reason for a refusal. The old key shows that age alone does no
// harm: its signature passes without an expiry and fails with one of a day. Either fingerprint,
// the primary's or the subkey's, may be the trusted one when a subkey signs.
TEST_F(VerifierTest, RevokedAndExpiredSignersAreRefused) {
    AgedSigners& aged = AgedSigners::Get();
    const std::string faked = std::string("--faked-system-time ") + AgedSigners::kPastNoon;
    const struct {
        const char* label;
        std::string key;      // signs
        std::string options;  // of the signing gpg
        std::string trusted;  // the setting
        bool revoke;          // the ring carries the key's revocation
        std::vector<std::string> lines;
    } cases[] = {
        {"revoked in the package's ring", aged.revoked, "", aged.revoked, true,
         {"shafile signature verification failed"}},
        {"key expired", aged.expired, faked, aged.expired, false, {"shafile signature verification failed"}},
        {"signature expired", aged.old, faked + " --default-sig-expire 1d", aged.old, false,
         {"Signature verification failed", "shafile signature verification failed"}},
        {"old key, signature without expiry", aged.old, faked, aged.old, false, {}},
        {"signing subkey, primary trusted", aged.subkey + "!", "", aged.primary, false, {}},
        {"signing subkey, subkey trusted", aged.subkey + "!", "", aged.subkey, false, {}},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.label);
        std::string tool = Build(PackageSpec(), "aged-" + std::to_string(n));
        // The folder of the tool also holds the list, its signature and the key ring, which are
        // the files that Resign and Revoke rewrite.
        std::string folder = fs::path(tool).parent_path().string();
        aged.Resign(folder, c.key, c.options);
        if (c.revoke) aged.Revoke(folder, c.key);
        // Replaces the signer set in SetUp; without this each of these packages would be refused
        // for its key.
        fwtest::TrustSigner(m_dir, c.trusted);
        testlog::Clear();
        // No expected lines means that the package must pass, so the table needs no column for the
        // result.
        EXPECT_EQ(c.lines.empty(), FWUPHandler::VerifyFWSignature(tool));
        EXPECT_EQ(c.lines, Failures());
    }
}

// Feeds made-up gpg status text to the parser, so combinations that are hard to get from real keys
// can be tried. A GOODSIG and a VALIDSIG line must both be there and agree on the signing key. A
// further good signature by another key does no harm, but a revoked, expired, bad or unchecked one
// refuses the whole text, whether it comes before or after the good one.
TEST_F(VerifierTest, SignatureStatusNeedsAGoodAndValidSignatureOfOneTrustedKey) {
    const std::string trusted = fwtest::Signers::Get().trusted, other = fwtest::Signers::Get().other;
    // GOODSIG names a key by its long id, the last 16 of the 40 fingerprint digits, hence the cut
    // at 24.
    const std::string id = trusted.substr(24), otherId = other.substr(24);
    auto good = [](const std::string& keyId) { return "[GNUPG:] GOODSIG " + keyId + " Signer <s@example.org>\n"; };
    // The first field is the fingerprint of the key that signed and the last one that of its
    // primary key. They differ when a subkey signs, and then the id in GOODSIG has to be that of
    // the subkey: the primary's id beside a subkey's VALIDSIG is refused.
    auto valid = [](const std::string& signing, const std::string& primary) {
        return "[GNUPG:] VALIDSIG " + signing + " 2026-01-01 1767225600 0 4 0 22 8 00 " + primary + "\n";
    };
    std::string lower;
    // The cast keeps tolower defined, as it may not be given a negative char value.
    for (char c : trusted) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        const char* label;
        std::string status;
        bool accepted;
    } cases[] = {
        {"good and valid", "[GNUPG:] NEWSIG\n" + good(id) + valid(trusted, trusted), true},
        {"lower-case fields", good(lower.substr(24)) + valid(lower, lower), true},
        {"valid alone", valid(trusted, trusted), false},
        {"good alone", good(id), false},
        {"good of another key", good(otherId) + valid(trusted, trusted), false},
        {"good by the key id of the primary, valid of a subkey", good(id) + valid(other, trusted), false},
        {"valid of another key", good(otherId) + valid(other, other), false},
        {"second signature by another key", good(id) + valid(trusted, trusted) + good(otherId) + valid(other, other),
         true},
        {"revoked", "[GNUPG:] REVKEYSIG " + id + " S\n" + valid(trusted, trusted) + good(id), false},
        {"key expired", "[GNUPG:] EXPKEYSIG " + id + " S\n" + good(id) + valid(trusted, trusted), false},
        {"signature expired", "[GNUPG:] EXPSIG " + id + " S\n" + good(id) + valid(trusted, trusted), false},
        {"a bad signature beside", good(id) + valid(trusted, trusted) + "[GNUPG:] BADSIG " + otherId + " O\n", false},
        {"an unchecked signature beside", good(id) + valid(trusted, trusted) + "[GNUPG:] ERRSIG " + otherId +
                                              " 22 8 00 1767225600 9 -\n", false},
        {"status text only in a user id", "[GNUPG:] GOODSIG " + otherId + " [GNUPG:] VALIDSIG " + trusted + "\n" +
                                              valid(other, other), false},
        {"nothing", "", false},
    };
    // The user id case matters because the owner of a key chooses that text freely: a status
    // keyword counts only where it starts the line, not inside a name.
    for (const auto& c : cases) EXPECT_EQ(c.accepted, TrustedSignatureStatus(c.status)) << c.label;
}

TEST_F(VerifierTest, NoSignerConfiguredRefusesEverything) {
    std::string tool = Build(PackageSpec());
    // The package is sound and signed, so only the setting can refuse it. The last value has 39
    // hex digits, one short of a fingerprint.
    for (const char* setting : {"", "not a fingerprint", "0123456789ABCDEF0123456789ABCDEF0123456"}) {
        fwtest::TrustSigner(m_dir, setting);
        testlog::Clear();
        EXPECT_FALSE(FWUPHandler::VerifyFWSignature(tool)) << setting;
        EXPECT_EQ(1, testlog::Count("No trusted firmware signer configured", 4)) << setting;
    }
}

// People copy fingerprints in several forms: in groups of four, in lower case, or with blanks and
// line ends around them. Whatever the form, the setting must give back the same 40 upper-case
// digits without blanks.
TEST_F(VerifierTest, FingerprintSettingForms) {
    std::string fpr = fwtest::Signers::Get().trusted;
    std::string grouped, lower;
    for (size_t i = 0; i < fpr.size(); i += 4) grouped += (i ? " " : "") + fpr.substr(i, 4);
    for (char c : fpr) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string tool = Build(PackageSpec());
    for (const std::string& form : {grouped, lower, "\n  " + fpr + "\n"}) {
        fwtest::TrustSigner(m_dir, form);
        EXPECT_EQ(std::vector<std::string>{fpr}, Settings::GetFirmwareSignerFingerprints()) << form;
        EXPECT_TRUE(FWUPHandler::VerifyFWSignature(tool)) << form;
    }
}

TEST_F(VerifierTest, NoGpgOnThePath) {
    // Built before PATH is changed, since building and signing need the real gpg.
    std::string tool = Build(PackageSpec());
    fs::create_directories(m_dir.file("bin"));
    // The new PATH holds sha256sum alone, so gpg is the one program of the checks that cannot be
    // found.
    fs::create_symlink("/usr/bin/sha256sum", m_dir.file("bin/sha256sum"));
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    std::string saved = std::getenv("PATH");
    setenv("PATH", m_dir.file("bin").c_str(), 1);
    testlog::Clear();
    bool ok = FWUPHandler::VerifyFWSignature(tool);
    // PATH is put back before anything is asserted, so a failing ASSERT that leaves the test early
    // cannot leave the short PATH to later tests.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(ok);
    std::vector<std::string> lines = Failures();
    ASSERT_EQ(1u, lines.size());
    // Only the start is compared; the text within the parentheses is left open.
    EXPECT_EQ(0u, lines[0].find("sha256 verification crashed ("));
}

// The name must match as a whole and in its case, after an optional "./" and without a carriage
// return at the end. A name with the "*" marker does not count here, although SignedListNames does
// read it.
TEST_F(VerifierTest, ListingCheckReadsNames) {
    const std::string digest(64, 'a');
    const struct {
        const char* label;
        std::string list;
        bool listed;
    } cases[] = {
        {"fifth line", "x\n" + digest + "  a\n" + digest + "  b\n" + digest + "  c\n" + digest + "  tool\n", true},
        {"dot slash", digest + "  ./tool\n", true},
        {"binary marker", digest + " *tool\n", false},
        {"carriage returns", digest + "  other\r\n" + digest + "  tool\r\n", true},
        {"other case", digest + "  Tool\n", false},
        {"longer name", digest + "  tool.bak\n", false},
        {"no digest", "  tool\n", false},
        {"no list", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // An empty list in the table stands for no file at all, not for an empty file.
        if (!c.list.empty()) dir.write("256files", c.list);
        EXPECT_EQ(c.listed, bHavefwBinchecksum(dir.path(), "tool")) << c.label;
    }
}

// Names in the list are relative to the tool's folder, while recipe.xml lies at the top of the
// package, so the depth of the folder decides which name covers it. From a/b it takes
// ../../recipe.xml; ../recipe.xml would be a/recipe.xml, another file. The folder is only text
// here: the list is read from the path in the first argument.
TEST_F(VerifierTest, RecipeCheckReadsTheListFromTheToolsFolder) {
    const std::string digest(64, 'a');
    const struct {
        const char* folder;
        std::string list;
        bool covered;
    } cases[] = {
        {"bin", digest + "  ../recipe.xml\n", true},
        {"bin", digest + "  ./../recipe.xml\n", true},
        {"./bin/", digest + "  ../recipe.xml\n", true},
        {"", digest + "  recipe.xml\n", true},
        {"", digest + "  ./recipe.xml\n", true},
        {"a/b", digest + "  tool\n" + digest + "  ../../recipe.xml\r\n", true},
        {"a/b", digest + "  ../recipe.xml\n", false},
        {"bin", digest + "  recipe.xml\n", false},
        {"", digest + "  x/recipe.xml\n", false},
        {"bin", digest + " *../recipe.xml\n", false},
        {"bin", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (!c.list.empty()) dir.write("256files", c.list);
        EXPECT_EQ(c.covered, bHaveRecipeChecksum(dir.path(), c.folder)) << c.folder << " | " << c.list;
    }
}

TEST_F(VerifierTest, GpgHomesLieBelowTmpdirForTheOwnerAlone) {
    std::string tool = Build(PackageSpec());
    fs::create_directories(m_dir.file("bin"));
    fs::create_directories(m_dir.file("tmp"));
    // Notes the mode and path of every home it is given, then runs the real gpg.
    m_dir.write("bin/gpg", "#!/bin/sh\nprev=\nfor a; do [ \"$prev\" = --homedir ] && stat -c '%a %n' \"$a\" >> " +
                               fwtest::Quote(m_dir.file("homes")) + "; prev=$a; done\nexec /usr/bin/gpg \"$@\"\n");
    // The script needs the execute bit to be found and run in place of gpg.
    fs::permissions(m_dir.file("bin/gpg"), fs::owner_all);
    std::string savedPath = std::getenv("PATH");
    // Null when TMPDIR is not set. That has to be remembered apart from the value, so that the
    // variable is removed again afterwards and not left behind empty.
    const char* savedTmp = std::getenv("TMPDIR");
    std::string tmpBefore = savedTmp ? savedTmp : "";
    // The folder with the script goes first, so its gpg hides the real one while sha256sum is
    // still found in the old PATH.
    setenv("PATH", (m_dir.file("bin") + ":" + savedPath).c_str(), 1);
    setenv("TMPDIR", m_dir.file("tmp").c_str(), 1);
    bool ok = FWUPHandler::VerifyFWSignature(tool);
    setenv("PATH", savedPath.c_str(), 1);
    if (savedTmp) setenv("TMPDIR", tmpBefore.c_str(), 1); else unsetenv("TMPDIR");
    EXPECT_TRUE(ok);
    std::istringstream homes(ReadFile(m_dir.file("homes")));
    int count = 0;
    for (std::string line; std::getline(homes, line); ++count)
        EXPECT_EQ(0u, line.find("700 " + m_dir.file("tmp") + "/zorvex-gpg-")) << line;
    EXPECT_EQ(2, count);  // the key-ring check and the signature check
    // Nothing left in the folder shows that the homes are removed after use.
    EXPECT_TRUE(fs::is_empty(m_dir.file("tmp")));
}

// What sha256sum checks, read from its list: every name read here is one that
// the real sha256sum reports as checked (never a name it did not check).
TEST_F(VerifierTest, ListNamesAreReadAsSha256sumReadsThem) {
    TempDir dir;
    for (const char* name : {"a", "b", "*b", " c", "d e"}) dir.write(name, std::string("data of ") + name + "\n");
    // The first 64 characters of the output of sha256sum are the digest in hex; the name after it
    // is cut off.
    auto digest = [&dir](const std::string& name) {
        return fwtest::ShOut("cd " + fwtest::Quote(dir.path()) + " && sha256sum -- " + fwtest::Quote(name)).substr(0, 64);
    };
    // How a name is read can depend on the lines before it. A digest followed by " *b" means the
    // file b when it comes first, with the star as binary marker, but the file *b when an earlier
    // line had a single blank before its name. The files b and *b both exist with different data,
    // so a wrong reading would show as a failed digest.
    const struct {
        const char* label;
        std::string list;
        std::vector<std::string> names;
    } cases[] = {
        {"two blanks", digest("a") + "  a\n" + digest("d e") + "  d e\n", {"a", "d e"}},
        {"binary marker", digest("b") + " *b\n", {"b"}},
        {"a star after the marker", digest("*b") + "  *b\n", {"*b"}},
        {"carriage returns", digest("a") + "  a\r\n", {"a"}},
        {"blanks before the digest", "  " + digest("a") + "  a\n", {"a"}},
        {"one blank: a star is part of the name", digest("a") + " a\n" + digest("*b") + " *b\n", {"a", "*b"}},
        {"a blank that belongs to the name", digest(" c") + "   c\n", {" c"}},
        {"escaped names count for nothing", "\\" + digest("a") + "  a\n", {}},
        {"tagged lines count for nothing", "SHA256 (a) = " + digest("a") + "\n", {}},
        {"a short digest", digest("a").substr(1) + "  a\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir.write("256files", c.list);
        std::vector<std::string> names = SignedListNames(dir.path());
        EXPECT_EQ(c.names, names);
        std::string checked;
        // The exit status is not looked at, as some lists hold nothing that sha256sum accepts;
        // what counts is the output read below.
        std::system(("cd " + fwtest::Quote(dir.path()) + " && sha256sum -c 256files > checked 2>/dev/null").c_str());
        // The added line break lets the first line be matched from its start like the others.
        // Without it in the search, a result for *b would also pass as one for b.
        checked = "\n" + ReadFile(dir.file("checked"));
        // The comparison goes one way only: sha256sum may check a name that is not read here, such
        // as an escaped one.
        for (const std::string& name : names) EXPECT_NE(std::string::npos, checked.find("\n" + name + ": OK\n")) << name;
    }
}

// The path is worked out from the text alone, and no file is made for it: sub/../y in bin gives
// bin/y although there is no sub. An empty result means that the name is absolute, climbs above
// the package or is the package's top folder itself. From bin, ../../x takes one step too many,
// and .. alone ends at the top.
TEST_F(VerifierTest, ListedNamesSeenFromTheToolsFolder) {
    const struct {
        const char* folder;
        const char* name;
        const char* path;
    } cases[] = {
        {"bin", "update.sh", "bin/update.sh"},   {"bin", "./fw.bin", "bin/fw.bin"},
        {"bin", "../recipe.xml", "recipe.xml"},  {"bin", "./../recipe.xml", "recipe.xml"},
        {"a/b", "../../x", "x"},                 {"a/./b/", "c//d", "a/b/c/d"},
        {"", "lib/x.so", "lib/x.so"},            {"bin", "sub/../y", "bin/y"},
        {"bin", "../../x", ""},                  {"", "../x", ""},
        {"bin", "/etc/passwd", ""},              {"bin", "..", ""},
        {"bin", ".", "bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.path, PackagePathOfListed(c.folder, c.name)) << c.folder << " " << c.name;
}

// Only what the signed list names may lie in the package; the first entry
// outside it, in name order, is reported.
TEST_F(VerifierTest, EntriesOutsideTheSignedList) {
    // The digests do not fit the files, which hold just "x". That does not matter here, because
    // this check compares names and leaves the contents to sha256sum.
    const std::string digest(64, 'a');
    const std::string list = digest + "  update.py\n" + digest + "  ./fw.bin\n" + digest + "  ../recipe.xml\n" +
                             digest + "  ../lib/deep/libfw.so\n";
    // The list, its signature and the key ring are accepted in the tool's folder without being
    // listed, but not elsewhere. A folder that leads to no signed file is reported itself, as
    // bin/json is; lib/deep holds a listed file, so the extra file inside it is named instead. The
    // archive is accepted only under its exact name and only at the top.
    const struct {
        const char* label;
        std::vector<std::string> extra;  // files added to the package (a trailing "/" makes a folder)
        std::string archive;
        std::string unsigned_;
    } cases[] = {
        {"the signed package", {}, "", ""},
        {"the archive beside it", {"pkg.zip"}, "pkg.zip", ""},
        {"an added module beside the tool", {"bin/json.py"}, "", "bin/json.py"},
        {"a module in a folder of its own", {"bin/json/__init__.py"}, "", "bin/json"},
        {"an added shared library", {"lib/deep/libextra.so"}, "", "lib/deep/libextra.so"},
        {"a file in a new folder", {"new/file"}, "", "new"},
        {"an empty folder", {"bin/empty/"}, "", "bin/empty"},
        {"a file at the top", {"config"}, "", "config"},
        {"a zip that is not the archive", {"other.zip"}, "pkg.zip", "other.zip"},
        {"the archive's name in another folder", {"bin/pkg.zip"}, "pkg.zip", "bin/pkg.zip"},
        {"a key ring outside the tool's folder", {"zorvexkeys.gpg"}, "", "zorvexkeys.gpg"},
        {"the first of two in name order", {"bin/z.py", "bin/a.py"}, "", "bin/a.py"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        for (const char* file : {"recipe.xml", "bin/update.py", "bin/fw.bin", "bin/256files", "bin/256files.gpg",
                                 "bin/zorvexkeys.gpg", "lib/deep/libfw.so"}) {
            fs::create_directories(fs::path(dir.file(file)).parent_path());
            dir.write(file, "x");
        }
        // Replaces the placeholder that the loop wrote with the real list.
        dir.write("bin/256files", list);
        for (const std::string& extra : c.extra) {
            if (extra.back() == '/') {
                fs::create_directories(dir.file(extra));
                continue;
            }
            fs::create_directories(fs::path(dir.file(extra)).parent_path());
            dir.write(extra, "x");
        }
        EXPECT_EQ(c.unsigned_, FirstUnsignedEntry(dir.path(), "bin", c.archive));
    }
}

// Links and other kinds of entries are never followed, listed or not.
TEST_F(VerifierTest, LinksInThePackageAreRefused) {
    const std::string digest(64, 'a');
    // The links stand in for a listed file, for a folder that a listed name passes through, and
    // for an entry the list does not know. Being listed excuses none of them.
    for (const char* link : {"bin/fw.bin", "bin/lib", "bin/more"}) {
        SCOPED_TRACE(link);
        TempDir dir, outside;
        outside.write("fw.bin", "x");
        fs::create_directories(dir.file("bin"));
        dir.write("recipe.xml", "x");
        dir.write("bin/update.sh", "x");
        dir.write("bin/256files", digest + "  update.sh\n" + digest + "  fw.bin\n" + digest + "  lib/x\n");
        // For the first link the name must stay free, as create_symlink fails where a file already
        // exists.
        if (std::string(link) != "bin/fw.bin") dir.write("bin/fw.bin", "x");
        fs::create_symlink(std::string(link) == "bin/fw.bin" ? outside.file("fw.bin") : outside.path(),
                           dir.file(link));
        EXPECT_EQ(link, FirstUnsignedEntry(dir.path(), "bin", ""));
    }
    TempDir dir;
    dir.write("256files", digest + "  update.sh\n" + digest + "  pipe\n");
    dir.write("update.sh", "x");
    // A named pipe is listed and still refused. Reading one without a writer would block.
    ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
    EXPECT_EQ("pipe", FirstUnsignedEntry(dir.path(), "", ""));
}

// Running processes whose environment holds the marker.
int MarkedProcesses(const std::string& marker) {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        // Only the entries of /proc with purely numeric names are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // This shows the environment a process was started with. A shell that exports the marker
        // later is therefore not counted, but the programs it then starts are.
        std::string environ = ReadFile(entry.path().string() + "/environ");
        std::string stat = ReadFile(entry.path().string() + "/stat");
        // The program name in stat stands in parentheses and may itself contain one, so the last
        // is taken. The state letter comes two characters after it: in "123 (sleep) Z" the
        // parenthesis is at 10 and the Z at 12. A zombie has already ended and only waits to be
        // collected, so it is left out of the count.
        size_t close = stat.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (environ.find(marker) != std::string::npos && !zombie) ++count;
    }
    return count;
}

// A check's program that never ends, and leaves a sleeper in a session of its
// own: the check fails at its limit or at a stop, and neither outlives it.
TEST_F(VerifierTest, AHangingCheckEndsAtItsLimitOrAtAStop) {
    const struct {
        const char* program;
        bool stop;  // else its time limit
        const char* line;
    } cases[] = {
        {"sha256sum", false, "sha256 files verification failed"},
        {"sha256sum", true, "sha256 files verification failed"},
        {"gpg", false, "Keyring verification failed"},
        {"gpg", true, "Keyring verification failed"},
    };
    // Needs the real gpg, so it comes before the hanging programs are put in the PATH.
    std::string tool = Build(PackageSpec());
    unsigned savedGpg = FWUPHandler::m_gpgTimeLimit, savedSum = FWUPHandler::m_sha256TimeLimit;
    std::string savedPath = std::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.stop ? " at a stop" : " at its limit"));
        TempDir bin;
        const std::string marker = "ZORVEX_HANGING_CHECK=" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
        // exec turns the shell itself into the long sleep, so the process the check started is the
        // one that hangs. setsid moves the other sleeper out of its session and process group,
        // where a signal to the group does not reach it.
        bin.write(c.program, "#!/bin/sh\nexport " + marker + "\nsetsid sleep 600 &\nexec sleep 600\n");
        fs::permissions(bin.file(c.program), fs::owner_all);
        // Only the hanging program has the short limit: the real one beside it
        // may take its time on a loaded machine.
        bool gpg = std::string(c.program) == "gpg";
        FWUPHandler::m_gpgTimeLimit = gpg && !c.stop ? 1 : 600;
        FWUPHandler::m_sha256TimeLimit = !gpg && !c.stop ? 1 : 600;
        // The folder holds just the hanging program, so the other one is still found in the old
        // PATH.
        setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
        testlog::Clear();
        // The stop comes once the hanging program and its sleeper run, however
        // long the steps before them take on a loaded machine.
        std::thread stopper([&c, &marker] {
            // For a time limit case the thread ends at once and the limit has to do the work.
            if (!c.stop) return;
            // Bounds the wait, so the join below cannot hang if the two processes never appear.
            // The stop is set in that case as well.
            auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (MarkedProcesses(marker) < 2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            FWUPHandler::m_stopping = true;
        });
        bool ok = FWUPHandler::VerifyFWSignature(tool);
        // Joined before the flag is reset; otherwise the thread could set it afterwards and stop
        // the next case.
        stopper.join();
        FWUPHandler::m_stopping = false;
        setenv("PATH", savedPath.c_str(), 1);
        EXPECT_FALSE(ok);
        std::vector<std::string> lines = Failures();
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, because at a time limit the line about the limit is
        // logged as well.
        EXPECT_EQ(c.line, lines.back());
        // The line about the limit must appear once when the limit ended the program, and not at
        // all after a stop.
        EXPECT_EQ(c.stop ? 0 : 1, testlog::Count("(" + std::string(c.program) + ") ran past its time limit of 1 s and was ended", 4));
        EXPECT_EQ(0, MarkedProcesses(marker));
    }
    FWUPHandler::m_gpgTimeLimit = savedGpg;
    FWUPHandler::m_sha256TimeLimit = savedSum;
}

// Despite its name this check asks only whether the listed files exist. The files are empty and
// the digests made up, yet it passes as soon as sub/b is there too.
TEST_F(VerifierTest, PresenceCheck) {
    TempDir dir;
    const std::string digest(64, 'a');
    dir.write("256files", digest + "  a\n" + digest + "  ./sub/b\n");
    dir.write("a", "");
    EXPECT_FALSE(VerifyFilesTamper(dir.path()));
    fs::create_directories(dir.file("sub"));
    dir.write("sub/b", "");
    EXPECT_TRUE(VerifyFilesTamper(dir.path()));
}

}  // namespace
