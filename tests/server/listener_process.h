/*
 * Starts a Python listener on the loopback address, steers it with JSON commands over TCP and
 * turns its record file into JSON values. Start has to succeed before Control or Address are of
 * use, because both port numbers come from the ready file it waits for. Control opens one
 * connection per command through Exchange, while Records and WaitRecords touch only the file in
 * m_folder. Stop reaps the child and clears m_pid but keeps the ports, which is what lets Restart
 * come back under the same address.
 */
#pragma once

// Runs the test listener (tools/listener/listener.py) as a child process for
// in-process tests of the server link, drives it through its control port
// and reads its records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cpprest/json.h>

extern char** environ;

class ListenerProcess {
public:
    using Json = web::json::value;
    using Clock = std::chrono::steady_clock;

    explicit ListenerProcess(std::string folder, std::vector<std::string> extraArgs = {})
        : m_folder(std::move(folder)), m_extra(std::move(extraArgs)) {}
    ~ListenerProcess() { Stop(); }

    void Start() {
        std::string ready = m_folder + "/ready.json";
        // A ready file left by an earlier start would end the wait below at once and hand back old
        // port numbers.
        unlink(ready.c_str());
        // m_port is 0 on the first start; later starts pass the port read from the ready file.
        std::vector<std::string> args = {"/usr/bin/python3", std::string(ZORVEX_SOURCE_DIR) + "/tools/listener/listener.py",
                                         "serve", "--port", std::to_string(m_port), "--record", RecordFile(),
                                         "--ready-file", ready};
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not grow or change between here and
        // the spawn.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the listener");
        auto end = Clock::now() + std::chrono::seconds(20);
        // Polls every 20 ms for up to 20 seconds. On a time-out m_pid is still set, so Stop or the
        // destructor ends the child.
        while (access(ready.c_str(), R_OK) != 0) {
            if (Clock::now() > end) throw std::runtime_error("listener did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(ready);
        std::stringstream text;
        text << in.rdbuf();
        Json info = Json::parse(text.str());
        m_port = info.at("port").as_integer();
        m_controlPort = info.at("control_port").as_integer();
    }

    void Stop() {
        if (m_pid <= 0) return;
        // A stopped process would leave SIGTERM pending, so it is continued first.
        kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        int status;
        auto end = Clock::now() + std::chrono::seconds(10);
        // WNOHANG makes waitpid return 0 while the child still runs. After 10 seconds SIGKILL,
        // which cannot be caught, lets the blocking wait finish.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }

    // Stops and starts it again on the same port.
    void Restart() {
        Stop();
        Start();
    }

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port) + "/ZorvexMorvaneHostListener"; }
    std::string RecordFile() const { return m_folder + "/records.jsonl"; }

    // One control request; throws when the listener refuses it.
    Json Control(const std::string& cmd, std::vector<std::pair<std::string, Json>> params = {}) {
        Json request = Json::object();
        request["cmd"] = Json::string(cmd);
        for (auto& p : params) request[p.first] = p.second;
        // The newline ends the request, just as Exchange takes a newline as the end of the answer.
        std::string answer = Exchange(request.serialize() + "\n");
        Json reply = Json::parse(answer);
        if (!reply.at("ok").as_bool()) throw std::runtime_error("listener refused " + cmd + ": " + answer);
        return reply;
    }

    void SendHex(const std::string& hex, bool text = false) {
        Control("send", {{"hex", Json::string(hex)}, {"text", Json::boolean(text)}});
    }
    void Close(int code) { Control("close", {{"code", Json::number(code)}}); }
    void Drop() { Control("drop"); }
    void SetPong(const std::string& mode) { Control("pong", {{"mode", Json::string(mode)}}); }
    void Freeze() { Control("freeze"); }
    void Thaw() { Control("thaw"); }

    std::vector<Json> Records(const std::string& event = "") const {
        std::vector<Json> out;
        std::ifstream in(RecordFile());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        // Only text up to a newline is parsed, so a last line that is still being written is left
        // for a later call. A file that does not exist yet gives an empty result.
        for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            Json entry = Json::parse(text.substr(start, nl - start));
            start = nl + 1;
            if (event.empty() || entry.at("event").as_string() == event) out.push_back(entry);
        }
        return out;
    }

    // Waits until count records of the event exist; returns them (fewer on time-out).
    std::vector<Json> WaitRecords(const std::string& event, size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
        auto end = Clock::now() + timeout;
        for (;;) {
            std::vector<Json> found = Records(event);
            // The records are read before the clock is checked, so even a zero timeout looks once.
            if (found.size() >= count || Clock::now() > end) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    // Sends one line on a new connection and collects the reply byte by byte up to a newline or
    // the end of the stream. A failed connect or write leaves the answer empty, which ends in the
    // same exception as silence.
    std::string Exchange(const std::string& line) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_controlPort));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
        close(fd);
        if (answer.empty()) throw std::runtime_error("no answer from the listener's control port");
        return answer;
    }

    std::string m_folder;
    std::vector<std::string> m_extra;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_controlPort = 0;
};
