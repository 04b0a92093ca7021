#include "tests/support/fakenntp.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>

namespace {

bool StartsWith(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

bool EndsWith(const std::string &s, const std::string &p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Sends the text of a reply in its manner. False when the peer went away.
bool Send(int conn, const tFakeReply &reply) {
    if (!reply.trickle) return SendAll(conn, reply.text);
    for (size_t at = 0, i = 0; at < reply.text.size(); at += i % 4 + 1, i++) {
        if (!SendAll(conn, reply.text.substr(at, i % 4 + 1))) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

}  // namespace

tFakeNntp::tFakeNntp(std::vector<std::string> welcomes, int dropAfter, int delayMs)
    : welcomes_(std::move(welcomes)),
      dropAfter_(dropAfter),
      delayMs_(delayMs),
      server_([this](int conn, int index) { Serve(conn, index); }) {}

tFakeNntp::~tFakeNntp() { server_.Stop(); }

void tFakeNntp::SetHandler(tFakeHandler handler) {
    std::lock_guard<std::mutex> g(lock_);
    handler_ = std::move(handler);
}

void tFakeNntp::SetScript(tFakeNntpScript script) {
    std::lock_guard<std::mutex> g(lock_);
    script_ = std::move(script);
}

std::string tFakeNntp::Commands() {
    std::string all;
    for (const std::string &command : CommandList()) all += command + "\n";
    return all;
}

std::vector<std::string> tFakeNntp::CommandList() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

tFakeReply tFakeNntp::Marked(const std::string &answer) {
    static const std::string closeMark = "<close>", trickleMark = "<trickle>";
    tFakeReply reply;
    reply.text = answer;
    if (StartsWith(reply.text, trickleMark.c_str())) {
        reply.text.erase(0, trickleMark.size());
        reply.trickle = true;
    }
    if (EndsWith(reply.text, closeMark)) {
        reply.text.resize(reply.text.size() - closeMark.size());
        reply.close = true;
    }
    return reply;
}

tFakeReply tFakeNntp::BuiltIn(const std::string &command) {
    if (command == "MODE READER") return {"200 reader\r\n"};
    if (StartsWith(command, "STAT")) return {"223 1 <1@fake> status\r\n"};
    if (StartsWith(command, "AUTHINFO USER")) return {"381 more\r\n"};
    if (StartsWith(command, "AUTHINFO PASS")) return {"281 ok\r\n"};
    return {"500 what?\r\n"};
}

tFakeReply tFakeNntp::Answer(int index, const std::string &command) {
    tFakeHandler handler;
    tFakeNntpScript script;
    {
        std::lock_guard<std::mutex> g(lock_);
        handler = handler_;
        script = script_;
    }
    std::lock_guard<std::mutex> g(answerLock_);
    if (handler) return handler(index, command);
    std::string answer = script ? script(index, command) : std::string();
    return answer.empty() ? BuiltIn(command) : Marked(answer);
}

void tFakeNntp::Serve(int conn, int index) {
    const std::string &welcome =
        welcomes_.empty() ? std::string("200 fake ready") : welcomes_[std::min<size_t>(index, welcomes_.size() - 1)];
    if (welcome == "<close>") return;
    bool silent = welcome.empty();
    if (!silent) {
        if (!SendAll(conn, welcome + "\r\n")) return;
        if (welcome[0] < '0' || welcome[0] > '9') return;  // junk: nothing more
    }
    std::string pending;
    int commands = 0;
    char buffer[4096];
    while (server_.Readable(conn, 60000)) {
        ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (silent) continue;  // read and ignore until the client closes
        pending.append(buffer, (size_t)n);
        size_t eol;
        while (!silent && (eol = pending.find('\n')) != std::string::npos) {
            std::string command = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!command.empty() && command.back() == '\r') command.pop_back();
            {
                std::lock_guard<std::mutex> g(lock_);
                commands_.push_back(command);
            }
            commands++;
            int drop = dropAfter_.load();
            if (drop >= 0 && commands > drop) return;
            if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
            tFakeReply reply = command == "QUIT" ? tFakeReply{"205 bye\r\n", true} : Answer(index, command);
            if (!Send(conn, reply) || reply.close) return;
            silent = reply.hang;
        }
    }
}
