// Test support: the scriptable NNTP server of the tests, on 127.0.0.1, for
// the failures a real server will not produce on demand.
//
// Every accepted connection is served on its own thread, so a client may
// hold several at once.
//
// Welcome: connection i gets welcome line i of the list (the last one
// repeats; no list: "200 fake ready"). A text is sent with CR LF added; ""
// says nothing (the connection stays silent until the client closes it);
// "<close>" closes at once; a welcome not starting with a digit is closed
// after sending.
//
// Commands: every command line is recorded (Commands) and answered. With
// dropAfter >= 0 a connection is closed, unanswered, at its command number
// dropAfter + 1 (counted from 1); delayMs delays every answer. QUIT is
// answered "205 bye" and closes. Any other command goes to the handler
// (SetHandler), else to the script (SetScript), else to the built-in
// answers: MODE READER 200, STAT 223, AUTHINFO USER 381, AUTHINFO PASS 281,
// anything else 500.
//
// A handler's reply carries its manner: the text is sent as it stands (""
// sends nothing), then the connection is closed (close) or left silent
// until the client closes it (hang); with trickle the text goes out in
// pieces of 1 to 4 bytes, so that a reader meets every seam.
//
// A script's answer is text with marks: "" takes the built-in answer; a text
// beginning with "<trickle>" sends the rest in pieces; a text ending in
// "<close>" sends what precedes it and closes (so "<close>" alone closes
// without answering, and "...<close>" stops in the middle of an answer).
//
// Handlers and scripts are called one at a time, in the order the commands
// arrive, on the connection's thread, with the connection's index (0 first)
// and the command without its CR LF: what they share between connections
// needs no lock of its own.
//
// Every wait is bounded; the destructor closes everything and joins.
#pragma once

#include "tests/support/loopback.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct tFakeReply {
    std::string text;      // sent as it stands, with its own CR LF
    bool close = false;    // close the connection after the text
    bool hang = false;     // then answer nothing more on this connection
    bool trickle = false;  // send the text in pieces of 1 to 4 bytes
};

using tFakeHandler = std::function<tFakeReply(int connection, const std::string &command)>;
using tFakeNntpScript = std::function<std::string(int connection, const std::string &command)>;

class tFakeNntp {
public:
    explicit tFakeNntp(std::vector<std::string> welcomes = {}, int dropAfter = -1, int delayMs = 0);
    ~tFakeNntp();
    tFakeNntp(const tFakeNntp &) = delete;
    tFakeNntp &operator=(const tFakeNntp &) = delete;

    int port() const { return server_.port(); }
    int Accepted() { return server_.Accepted(); }  // connections accepted so far
    int Open() { return server_.Open(); }          // connections not yet closed
    std::string Commands();                   // every command received, in order, one per line
    std::vector<std::string> CommandList();   // the same, one element each
    void SetDropAfter(int n) { dropAfter_ = n; }
    void SetHandler(tFakeHandler handler);
    void SetScript(tFakeNntpScript script);

    // The reply a script's marked answer stands for.
    static tFakeReply Marked(const std::string &answer);
    // The built-in answer to a command.
    static tFakeReply BuiltIn(const std::string &command);

private:
    void Serve(int conn, int index);
    tFakeReply Answer(int index, const std::string &command);

    std::vector<std::string> welcomes_;
    std::atomic<int> dropAfter_;
    int delayMs_;
    std::mutex answerLock_;           // held while a handler or a script runs
    std::mutex lock_;                 // guards what follows
    std::vector<std::string> commands_;
    tFakeHandler handler_;
    tFakeNntpScript script_;
    tLoopbackServer server_;  // last: starts serving once the rest is set up
};
