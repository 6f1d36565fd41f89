#pragma once

// Shared pieces of the firmware tests: signing keys made per run with the real
// gpg, packages built from a few settings, and the package servers on loopback.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "application/settings.h"
#include "../support/temp_dir.h"

namespace fwtest {

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell line of the test itself; throws when it fails.
inline void Sh(const std::string& line) {
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

inline std::string ShOut(const std::string& line) {
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("failed: " + line);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + line);
    return out;
}

inline std::string MakeTempFolder(const char* label) {
    std::string pattern = std::string("/tmp/zorvex-") + label + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// Three signing keys in one private home: the trusted signer, another key, and a
// key whose user ID carries the trusted fingerprint's digits.
class Signers {
public:
    static Signers& Get() {
        static Signers signers;
        return signers;
    }
    ~Signers() {
        std::system(("gpgconf --homedir " + Quote(m_home) + " --kill all >/dev/null 2>&1").c_str());
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_home, ec);
    }

    std::string trusted, other, lookalike;

    void Export(const std::vector<std::string>& keys, const std::string& ring) const {
        std::string line = Gpg() + " --export";
        for (const std::string& k : keys) line += " " + k;
        Sh(line + " > " + Quote(ring));
    }
    void Sign(const std::string& key, const std::string& folder) const {
        Sh("cd " + Quote(folder) + " && " + Gpg() + " --yes --local-user " + key +
           " --detach-sign -o 256files.gpg 256files");
    }

private:
    Signers() : m_home(MakeTempFolder("gpg-keys")) {
        trusted = Make("Trusted Signer <signer@example.org>");
        other = Make("Other Key <other@example.org>");
        lookalike = Make("Signer " + trusted + " <" + trusted + "@example.org>");
    }
    std::string Gpg() const {
        return "gpg --batch --quiet --homedir " + Quote(m_home) + " --pinentry-mode loopback --passphrase ''";
    }
    std::string Make(const std::string& uid) {
        Sh(Gpg() + " --quick-gen-key " + Quote(uid) + " ed25519 sign never 2>/dev/null");
        std::string listing = ShOut(Gpg() + " --with-colons --fingerprint --list-keys " + Quote(uid));
        std::smatch m;
        static const std::regex fpr("\nfpr:::::::::([0-9A-F]{40}):");
        if (!std::regex_search(listing, m, fpr)) throw std::runtime_error("no fingerprint for " + uid);
        return m[1].str();
    }

    std::string m_home;
};

// The settings file of the test: the trusted signer (when given) and nothing else.
inline void TrustSigner(const TempDir& dir, const std::string& fingerprint) {
    std::string body = "<Config Version=\"1\">";
    if (!fingerprint.empty()) body += "<Firmware><TrustedSigner>" + fingerprint + "</TrustedSigner></Firmware>";
    body += "</Config>";
    dir.write("fw-settings.xml", body);
    Settings::Initialize(dir.file("fw-settings.xml"));
}

// What a test package holds; each field can be spoiled alone.
struct PackageSpec {
    std::string subFolder = "bin";
    std::string executable = "update.sh";
    std::string arguments = "--flash fw.bin";
    int toolStatus = 0;
    std::string markFile;  // the tool appends "cwd|args" here when it runs
    unsigned toolSeconds = 0;  // the tool sleeps this long first
    bool listTool = true;
    std::string signer = "trusted";  // trusted, other, lookalike
    std::vector<std::string> ringKeys = {"trusted", "other"};
    bool spoilDigest = false;  // the firmware changes after signing
    bool dropListedFile = false;  // a listed file is missing
    bool withRecipe = true;
    bool listRecipe = true;  // the signed list covers recipe.xml
    bool breakToolLine = false;  // the tool's line loses a digit of its digest before signing
    std::string recipeOverride;
    std::string recipeAfterSigning;  // replaces recipe.xml once the list is signed
    std::map<std::string, std::string> signedExtras;  // more files below the top, listed and signed
};

// recipe.xml as the tool's folder sees it.
inline std::string RecipeFromTool(const std::string& subFolder) {
    std::string path = "recipe.xml";
    for (const auto& part : boost::filesystem::path(subFolder)) {
        if (part != "." && !part.empty()) path = "../" + path;
    }
    return path;
}

inline std::string KeyOf(const std::string& role) {
    Signers& s = Signers::Get();
    return role == "trusted" ? s.trusted : role == "other" ? s.other : s.lookalike;
}

// Writes the package's files below root.
inline void BuildPackage(const std::string& root, const PackageSpec& spec) {
    std::string tool = root + (spec.subFolder.empty() ? "" : "/" + spec.subFolder);
    boost::filesystem::create_directories(tool);
    if (spec.withRecipe) {
        std::string recipe = spec.recipeOverride;
        if (recipe.empty())
            recipe = "<Recipe PackageVersion=\"2.1\"><Module Type=\"scaler\"><Folder>" + spec.subFolder +
                     "</Folder><Executable>" + spec.executable + "</Executable><Firmware>fw.bin</Firmware><Arguments>" +
                     spec.arguments + "</Arguments></Module></Recipe>\n";
        std::ofstream(root + "/recipe.xml") << recipe;
    }
    std::ofstream script(tool + "/" + spec.executable);
    script << "#!/bin/sh\n";
    if (spec.toolSeconds) script << "sleep " << spec.toolSeconds << "\n";
    if (!spec.markFile.empty()) script << "echo \"$(pwd)|$*\" >> " << Quote(spec.markFile) << "\n";
    script << "exit " << spec.toolStatus << "\n";
    script.close();
    std::ofstream(tool + "/fw.bin") << "firmware image 1.0\n";
    std::ofstream(tool + "/notes.txt") << "release notes\n";
    std::string listed = spec.listTool ? spec.executable + " " : "";
    if (spec.withRecipe && spec.listRecipe) listed += RecipeFromTool(spec.subFolder) + " ";
    std::string up = RecipeFromTool(spec.subFolder);
    up.erase(up.size() - std::string("recipe.xml").size());
    for (const auto& extra : spec.signedExtras) {
        boost::filesystem::create_directories(boost::filesystem::path(root + "/" + extra.first).parent_path());
        std::ofstream(root + "/" + extra.first) << extra.second;
        listed += Quote(up + extra.first) + " ";
    }
    Sh("cd " + Quote(tool) + " && sha256sum fw.bin " + listed + "./notes.txt > 256files");
    if (spec.breakToolLine) Sh("cd " + Quote(tool) + " && sed -i 's/^.\\(.*  " + spec.executable + "\\)$/\\1/' 256files");
    Signers& signers = Signers::Get();
    signers.Sign(KeyOf(spec.signer), tool);
    std::vector<std::string> ring;
    for (const std::string& role : spec.ringKeys) ring.push_back(KeyOf(role));
    signers.Export(ring, tool + "/zorvexkeys.gpg");
    if (spec.spoilDigest) std::ofstream(tool + "/fw.bin", std::ios::app) << "patched\n";
    if (spec.dropListedFile) boost::filesystem::remove(tool + "/notes.txt");
    if (!spec.recipeAfterSigning.empty()) std::ofstream(root + "/recipe.xml") << spec.recipeAfterSigning;
}

// A small file system mounted on folder (in the test's private mount
// namespace) in place of the temporary folder; unmounted with the object.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, const char* size) : m_folder(folder) {
        boost::filesystem::create_directories(folder);
        Sh("mount -t tmpfs -o size=" + std::string(size) + ",mode=0700 tmpfs " + Quote(folder));
    }
    ~SmallFileSystem() { std::system(("umount " + Quote(m_folder)).c_str()); }
    uint64_t used() const { return boost::filesystem::space(m_folder).capacity - boost::filesystem::space(m_folder).free; }

private:
    std::string m_folder;
};

// Zips the content of folder (Info-ZIP) into zipPath.
inline void ZipFolder(const std::string& folder, const std::string& zipPath) {
    Sh("cd " + Quote(folder) + " && zip -qr " + Quote(zipPath) + " .");
}

// The package servers of fw_servers.py, serving root; ended with the object.
class PackageServers {
public:
    explicit PackageServers(const std::string& root) : m_certs(MakeTempFolder("fw-certs")) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[1]);
            close(fromChild[0]);
            std::string script = std::string(ZORVEX_SOURCE_DIR) + "/tests/fw_update/fw_servers.py";
            execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), root.c_str(), m_certs.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        m_stdin = toChild[1];
        std::string line;
        char c;
        while (read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
        close(fromChild[0]);
        std::smatch m;
        for (const char* name : {"http", "https", "badtls", "ftp"}) {
            std::regex field(std::string("\"") + name + "\": (\\d+)");
            if (!std::regex_search(line, m, field)) throw std::runtime_error("servers did not start: " + line);
            m_ports[name] = m[1].str();
        }
        std::regex ca("\"ca\": \"([^\"]+)\"");
        if (std::regex_search(line, m, ca)) caFile = m[1].str();
    }
    ~PackageServers() {
        close(m_stdin);
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_certs, ec);
    }

    std::string Url(const std::string& scheme, const std::string& path) const {
        std::string port = m_ports.at(scheme == "badtls" ? "badtls" : scheme);
        std::string shown = scheme == "badtls" ? "https" : scheme;
        return shown + "://127.0.0.1:" + port + "/" + path;
    }

    std::string caFile;

private:
    std::string m_certs;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::map<std::string, std::string> m_ports;
};

// Trusts the servers' CA alone, inside this test's private mount namespace, by
// binding it over the bundle that libcurl reads by default.
inline void TrustTestCA(const std::string& caFile) {
    static bool bound = false;
    if (bound) return;
    std::string parent = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    if (boost::filesystem::read_symlink("/proc/self/ns/mnt") == boost::filesystem::read_symlink(parent))
        throw std::runtime_error("run through ctest: needs a private mount namespace");
    Sh("mount --bind " + Quote(caFile) + " /etc/ssl/certs/ca-certificates.crt");
    bound = true;
}

}  // namespace fwtest

namespace fwtest {

// Packages served by the test servers, each zipped from a folder of its own.
class Shelf {
public:
    static Shelf& Get() {
        static Shelf shelf;
        return shelf;
    }
    ~Shelf() {
        m_servers.reset();
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_base, ec);
    }

    // Builds and zips a package as name (below the served folder).
    void Add(const std::string& name, PackageSpec spec) {
        std::string folder = root + "/../src-" + name;
        BuildPackage(folder, spec);
        ZipFolder(folder, root + "/" + name);
    }
    std::string Url(const std::string& scheme, const std::string& name) const { return m_servers->Url(scheme, name); }
    // True on the first call only: the test program stocks the shelf then.
    bool FirstUse() {
        bool first = !m_used;
        m_used = true;
        return first;
    }
    // A sound package whose tool leaves its mark in marks.
    PackageSpec Marked() const {
        PackageSpec spec;
        spec.markFile = marks;
        return spec;
    }
    const PackageServers& servers() const { return *m_servers; }

    std::string root;
    std::string marks;  // the tools of the shelf's packages append here

private:
    Shelf() {
        m_base = MakeTempFolder("fw-shelf");
        root = m_base + "/www";
        marks = m_base + "/marks";
        boost::filesystem::create_directories(root);
        m_servers.reset(new PackageServers(root));
        TrustTestCA(m_servers->caFile);
    }
    std::string m_base;
    std::unique_ptr<PackageServers> m_servers;
    bool m_used = false;
};

inline std::string ReadMarks() { return ReadFile(Shelf::Get().marks); }

}  // namespace fwtest
