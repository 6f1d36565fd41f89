// Arbitrary bytes as the settings file, read as at start with its checks:
// the file is left as it is, every getter gives a value the daemon can run
// with, each warning is one line of text, and a second reading of the same
// file gives the same.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application/settings.h"
#include "application/settings_internal.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The settings file of this run, in a folder of its own removed when the fuzzer ends.
const std::string& SettingsPath() {
    static char folder[] = "/tmp/zorvex-fuzz-settings-XXXXXX";
    static const std::string path = [] {
        if (mkdtemp(folder) == nullptr) std::abort();
        std::atexit([] {
            std::remove((std::string(folder) + "/ZorvexDisplayService.xml").c_str());
            rmdir(folder);
        });
        return std::string(folder) + "/ZorvexDisplayService.xml";
    }();
    return path;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Within(unsigned value, const settings_detail::NumberRule& rule) {
    return value >= rule.least && value <= rule.most;
}

// What the daemon runs with after reading the file.
std::vector<std::string> Reading() {
    using namespace settings_detail;
    std::vector<std::string> seen = Settings::GetWarnings();
    std::string address = Settings::GetServerFullAddress();
    Check(address.rfind("wss://", 0) == 0 || address.rfind("ws://", 0) == 0);
    unsigned retry = Settings::GetServerRetryInterval(), poll = Settings::GetMonitorPollInterval();
    Check(Within(retry, kRetryRule) && Within(poll, kPollRule));
    seen.push_back(address);
    for (unsigned number : {Settings::GetConfigVersion(), retry, poll, Settings::GetSchedulerNotifyInterval(),
                            static_cast<unsigned>(Settings::GetFirmwareRecipeSignature())})
        seen.push_back(std::to_string(number));
    seen.push_back(Settings::GetServerCAFile());
    for (const std::string& fingerprint : Settings::GetFirmwareSignerFingerprints()) {
        Check(fingerprint.size() == 40);
        for (char c : fingerprint) Check(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
        seen.push_back(fingerprint);
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string written(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(SettingsPath(), std::ios::binary | std::ios::trunc);
        out << written;
    }
    Settings::Initialize(SettingsPath());
    for (const std::string& warning : Settings::GetWarnings()) {
        Check(!warning.empty() && warning.size() < 1024);
        for (char c : warning) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    std::vector<std::string> first = Reading();
    Check(FileText(SettingsPath()) == written);

    Settings::Initialize(SettingsPath());
    Check(Reading() == first);
    return 0;
}
