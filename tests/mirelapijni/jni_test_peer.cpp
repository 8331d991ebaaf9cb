// The server side of the Java bridge's tests and benchmark: a MirelApi
// listener on 127.0.0.1 that reports every request it receives on its
// standard output, one line each, and answers them in a fixed way:
//
//     PORT <port>                                   once listening
//     CONN <conn> UP|DOWN
//     SUBMIT <TID> <class> <dataType> <bytes> <hex of the data>
//     SUBSCRIBE <SID> <class> <dataType> <bytes> <hex>
//     UNSUBSCRIBE <SID>
//     INQUIRE <ID> <class> <dataType> <bytes> <hex>
//     CONTEXT <context> <user> <password length>
//     DESTROY <TID>
//     FLOODED <count>                               after a flood command
//
// Every connection hears the service status UP (appID 42, "XMKT", "MEMBER")
// on arrival. A submit is answered OK. A subscription is answered OK and gets
// two items: the ASCII text "abc" with its NUL (4 bytes), then the 3 binary
// bytes 01 02 03. An inquiry is answered OK and gets the chain "one"
// (CONTINUE), "two" (END), except for the class "Hold", whose inquiry gets
// no data and stays open.
//
// Commands on standard input, one a line: "flood <count> <bytes>" sends
// count ASCII items of that many bytes to every live subscription; the
// peer ends at the end of its input or on "quit".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mirelapi/mirelapi.h"

namespace {

std::mutex g_output;

__attribute__((format(printf, 1, 2))) void Report(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_output);
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

std::string Hex(const char* data, int bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; data != nullptr && i < bytes; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text.empty() ? "-" : text;
}

const char* Text(const char* text) {
    return text != nullptr && *text != '\0' ? text : "-";
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

struct Subscription {
    int conn;
    int SID;
};

class Peer : public CMirelApiEventManager {
public:
    CMirelApiListener* listener = nullptr;

    std::vector<Subscription> subscriptions() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_subscriptions;
    }

    void onListenerConnection(int conn, int status, int) override {
        Report("CONN %d %s", conn, status == MIRELAPI_STATUS_UP ? "UP" : "DOWN");
        if (status != MIRELAPI_STATUS_UP) {
            std::lock_guard<std::mutex> lock(m_lock);
            std::erase_if(m_subscriptions, [conn](const Subscription& s) { return s.conn == conn; });
        }
    }
    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int) override {
        Report("SUBMIT %d %s %d %d %s", TID, Text(className), dataType, bytes, Hex(data, bytes).c_str());
        listener->submitResponse(conn, TID, 1, MIRELAPI_ASCII, "done", 4, 7, "MRC", "spec");
    }
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int) override {
        Report("SUBSCRIBE %d %s %d %d %s", SID, Text(className), dataType, bytes, Hex(data, bytes).c_str());
        listener->subscribeResponse(conn, SID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
        listener->notifyData(conn, SID, className, MIRELAPI_ASCII, "abc", 4);
        const char binary[] = {1, 2, 3};
        listener->notifyData(conn, SID, className, MIRELAPI_BINARY, binary, 3);
        std::lock_guard<std::mutex> lock(m_lock);
        m_subscriptions.push_back({conn, SID});
    }
    void onUnsubscribeRequest(int conn, int SID, int) override {
        Report("UNSUBSCRIBE %d", SID);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            std::erase_if(m_subscriptions,
                          [&](const Subscription& s) { return s.conn == conn && s.SID == SID; });
        }
        listener->unsubscribeResponse(conn, SID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Unsubscribed");
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int) override {
        Report("INQUIRE %d %s %d %d %s", ID, Text(className), dataType, bytes, Hex(data, bytes).c_str());
        listener->inquireResponse(conn, ID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
        if (std::string(Text(className)) == "Hold") {
            return;
        }
        listener->inquireData(conn, ID, className, MIRELAPI_ASCII, "one", 4, MIRELAPI_CHAIN_CONTINUE);
        listener->inquireData(conn, ID, className, MIRELAPI_ASCII, "two", 4, MIRELAPI_CHAIN_END);
    }
    void onContextActivationRequest(int, const char* context, const char* user, const char* password,
                                    int) override {
        Report("CONTEXT %s %s %zu", Text(context), Text(user),
               password != nullptr ? std::char_traits<char>::length(password) : 0);
    }
    void onDestroyTransactionRequest(int, int TID, int) override { Report("DESTROY %d", TID); }

    // Callbacks of the client role: not used by a listener.
    void onConnectionStatus(int, int) override {}
    void onServiceOperationalStatus(int, int, const char*, const char*, int) override {}
    void onGatewayContextStatus(int, int) override {}
    void onSubmitResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    void onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    void onSubscribeData(int, const char*, int, const char*, int, int) override {}
    void onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {
    }
    void onInquireResponse(int, int, int, const char*, int, int, const char*, const char*, int) override {}
    void onInquireData(int, const char*, int, const char*, int, int, int) override {}
    void onSubscriptionStatus(int, int, int) override {}
    void onTransactionStatus(int, int, int) override {}
    void onServiceConnectionStatus(int, int) override {}
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char*, int, const char*, int, int) override {}
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override {}
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override {}

private:
    std::mutex m_lock;
    std::vector<Subscription> m_subscriptions;
};

void Flood(Peer& peer, int count, int bytes) {
    const std::string item(static_cast<size_t>(bytes > 1 ? bytes - 1 : 0), 'x');
    int sent = 0;
    for (const Subscription& s : peer.subscriptions()) {
        for (int i = 0; i < count; ++i) {
            sent += peer.listener->notifyData(s.conn, s.SID, "Flood", MIRELAPI_ASCII, item.c_str(),
                                              static_cast<int>(item.size()) + 1) == 1;
        }
    }
    Report("FLOODED %d", sent);
}

}  // namespace

int main() {
    int pool = -1;
    if (MirelApi_CreateThreadPool(2, &pool) != 1) {
        std::fprintf(stderr, "cannot create the thread pool\n");
        return 1;
    }
    Peer peer;
    if (MirelApi_CreateListener(pool, &peer, &peer.listener) != 1) {
        std::fprintf(stderr, "cannot create the listener\n");
        return 1;
    }
    // A port another process took between FreePort and the listen: try again.
    int port = 0;
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
        const int candidate = FreePort();
        if (candidate != 0 && peer.listener->startTCPListening(candidate, 1) == 1) {
            port = candidate;
        }
    }
    if (port == 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    peer.listener->serviceOperationalStatus(42, "MEMBER", "XMKT", MIRELAPI_STATUS_UP);
    Report("PORT %d", port);

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        std::istringstream command(line);
        std::string verb;
        int count = 0;
        int bytes = 0;
        if (command >> verb >> count >> bytes && verb == "flood") {
            Flood(peer, count, bytes);
        }
    }
    peer.listener->stopListening();
    MirelApi_DestroyListener(peer.listener);
    MirelApi_DestroyThreadPool(pool);
    return 0;
}
