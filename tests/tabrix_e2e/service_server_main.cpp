// A service server for the end-to-end tests, as a process of its own so that
// a test can kill it: the tests' service server (a MirelApi listener on
// 127.0.0.1) driven by commands on standard input, one a line, with the
// request data in hexadecimal:
//   subscribe <class> <hex>   -> "sid <SID>"
//   unsubscribe <SID>         -> "done <result>"
//   inquire <class> <hex>     -> "id <ID>"
//   submit <class> <hex>      -> "tid <TID>", on a new transaction
// It writes "port <port>" first, then every callback as the recording event
// manager prints it, one a line, flushed at once. It ends at the end of its
// input.
#include <stdio.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tabrix_service_server.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main() {
    FakeServiceServer server;
    if (server.Port() == 0)
        return 1;
    server.setHook([](const mireltest::CallbackEvent& event) { Say(event.line); });
    Say("port " + std::to_string(server.Port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb, className, hex;
        words >> verb;
        if (verb == "subscribe" || verb == "inquire") {
            words >> className >> hex;
            const std::string data = FromHex(hex);
            int id = 0;
            const int sent =
                verb == "subscribe"
                    ? server.Listener()->subscribe(server.Connection(), &id, className.c_str(),
                                                   MIRELAPI_ASCII, data.data(), static_cast<int>(data.size()),
                                                   0)
                    : server.Listener()->inquire(server.Connection(), &id, className.c_str(), MIRELAPI_ASCII,
                                                 data.data(), static_cast<int>(data.size()), 0);
            Say((verb == "subscribe" ? "sid " : "id ") + std::to_string(sent == 1 ? id : -1));
        } else if (verb == "submit") {
            words >> className >> hex;
            const std::string data = FromHex(hex);
            int tid = 0;
            const bool sent =
                server.Listener()->createTransaction(&tid, 0) == 1 &&
                server.Listener()->submit(server.Connection(), tid, className.c_str(), MIRELAPI_ASCII,
                                          data.data(), static_cast<int>(data.size())) == 1;
            Say("tid " + std::to_string(sent ? tid : -1));
        } else if (verb == "unsubscribe") {
            int sid = 0;
            words >> sid;
            Say("done " + std::to_string(server.Listener()->unsubscribe(sid)));
        }
    }
    server.setHook(nullptr);
    return 0;
}
