// End-to-end delivery of 100-byte messages from one sender to one receiver
// on the loopback interface, at a stated publish rate: messages per second
// delivered in order, and the latency from the publish call to the delivery
// callback (p50, p99, max), with no loss and with 1% of the datagrams
// dropped on the receive path (the test-only drop hook), which the receiver
// then fetches again over TCP. Beside them the floor, measured in the same
// run: raw UDP multicast of the same 100-byte datagrams between two plain
// sockets on the same interface, at the same rate and unpaced.
//
//     halvex_receive_bench [messages per run [publish rate in msg/s]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drop_hook.h"
#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "kordo/platform.h"
#include "receiver.h"
#include "sender.h"

namespace {

// Must be at least 16, since Stamp writes an 8-byte time and an 8-byte index at the front.
constexpr size_t MESSAGE_BYTES = 100;
constexpr unsigned DATA_TYPE = 10001;

// One output row. Collector::Fill sets the delivery figures; tooLate and dropped stay 0 for the
// raw UDP runs. If nothing arrives, throughput and latencies stay 0 as well.
struct Result {
    std::string name;
    double rate = 0;  // offered, msg/s; 0 for unpaced
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t outOfOrder = 0;
    uint64_t tooLate = 0;
    uint64_t dropped = 0;  // by the drop hook
    double throughput = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

// The payload: the publish time and the index, then filler.
void Stamp(char* payload, uint64_t index) {
    const int64_t now = Kordo::MonotonicNs();
    // memcpy because the char buffer need not be aligned for 64-bit values. Host byte order is
    // enough, as the same process reads them back in Take.
    memcpy(payload, &now, sizeof now);
    memcpy(payload + sizeof now, &index, sizeof index);
}

// Collects what arrives: order, latency, the time of the last delivery.
class Collector {
public:
    // Reserving up front keeps the vector from reallocating in the middle of a run, as long as no
    // more than the expected number arrives.
    explicit Collector(uint64_t expected) { m_latencyNs.reserve(expected); }
    // Runs on the delivering thread while the main thread polls Count, hence the mutex.
    void Take(const void* data, size_t length) {
        if (length < 16) {
            return;
        }
        int64_t sentNs;
        uint64_t index;
        memcpy(&sentNs, data, sizeof sentNs);
        memcpy(&index, static_cast<const char*>(data) + 8, sizeof index);
        // Read before taking the lock, so waiting for the mutex does not count as latency.
        const int64_t now = Kordo::MonotonicNs();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counts each arrival that does not follow its predecessor, not each misplaced message. A
        // gap (0, 1, 3, 4) counts once; a swap (0, 1, 3, 2, 4) counts three times, at 3, 2 and 4.
        if (index != m_next) {
            ++m_outOfOrder;
        }
        m_next = index + 1;
        m_latencyNs.push_back(now - sentNs);
        m_lastNs = now;
    }
    // The number of deliveries, in which a duplicate counts again.
    uint64_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latencyNs.size();
    }
    // startNs must be the value Publish returned, which is on the same monotonic clock as
    // m_lastNs. Sorts the samples in place, so their arrival order is gone afterwards.
    void Fill(Result& r, int64_t startNs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        r.delivered = m_latencyNs.size();
        r.outOfOrder = m_outOfOrder;
        // Without a sample there is no last delivery to measure to, and size() - 1 below would
        // wrap around.
        if (m_latencyNs.empty()) {
            return;
        }
        // The span ends at the last delivery, so time spent waiting for messages that never come
        // does not lower the figure. 100,000 deliveries over 5 s give 20,000 per second.
        r.throughput = static_cast<double>(r.delivered) * 1e9 / static_cast<double>(m_lastNs - startNs);
        std::sort(m_latencyNs.begin(), m_latencyNs.end());
        // Picks the sample at the rounded-down rank and turns nanoseconds into microseconds. With
        // 100,000 samples, q = 0.99 gives 98999.01, hence index 98999; q = 1.0 gives the last one,
        // the maximum.
        auto at = [&](double q) {
            return static_cast<double>(
                       m_latencyNs[static_cast<size_t>(q * static_cast<double>(m_latencyNs.size() - 1))]) /
                   1000.0;
        };
        r.p50 = at(0.50);
        r.p99 = at(0.99);
        r.max = at(1.0);
    }

private:
    std::mutex m_mutex;
    std::vector<int64_t> m_latencyNs;
    // The index that would continue the sequence after the latest arrival.
    uint64_t m_next = 0;
    uint64_t m_outOfOrder = 0;
    int64_t m_lastNs = 0;
};

// Publishes count messages at rate (0: as fast as possible) through send.
template <class Send>
int64_t Publish(uint64_t count, double rate, Send send) {
    char payload[MESSAGE_BYTES];
    memset(payload, '.', sizeof payload);
    const int64_t start = Kordo::MonotonicNs();
    for (uint64_t i = 0; i < count; ++i) {
        if (rate > 0) {
            // Due times are counted from the start, not from the previous send, so one slow send
            // does not shift the rest: the loop catches up. At 20,000 msg/s, message 3 is due
            // 150,000 ns after the start.
            const int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
            // Spins instead of sleeping, because a sleep can overshoot gaps as short as 50
            // microseconds.
            while (Kordo::MonotonicNs() < due) {
            }
        }
        // Stamped after the wait, so pacing is not part of the latency. A message sent behind
        // schedule carries its actual send time, not its due time.
        Stamp(payload, i);
        send(payload);
    }
    return start;
}

// Tests done about every 5 ms and returns false once the timeout has passed. The waits for
// deliveries ignore the result: lost messages merely let the time run out and then show in the
// counts.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const int64_t until = Kordo::MonotonicMs() + timeoutMs;
    while (!done()) {
        if (Kordo::MonotonicMs() > until) {
            return false;
        }
        Kordo::SleepMs(5);
    }
    return true;
}

std::string RandomGroup(std::mt19937& random) {
    std::uniform_int_distribution<int> part(1, 254);
    return "239.255." + std::to_string(part(random)) + "." + std::to_string(part(random));
}

// Binding to port 0 lets the kernel pick an unused UDP port, which getsockname reads back. The
// socket is closed again, so the port is not reserved for the caller.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// ---- the floor: two plain sockets --------------------------------------------

Result RawUdp(const std::string& group, int port, uint64_t count, double rate) {
    Result r;
    r.name = rate > 0 ? "raw UDP multicast" : "raw UDP multicast, unpaced";
    r.rate = rate;
    r.sent = count;
    const int in = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int off = 0;
    // With this option off, Linux delivers only groups this socket joined itself, not those joined
    // by other sockets on the host.
    setsockopt(in, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    const int buffer = 262144;  // what the bus asks for
    setsockopt(in, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in groupAddress{};
    groupAddress.sin_family = AF_INET;
    groupAddress.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &groupAddress.sin_addr);
    // Bound to the group address rather than to any address, so datagrams sent to other
    // destinations on this port stay out.
    bind(in, reinterpret_cast<sockaddr*>(&groupAddress), sizeof groupAddress);
    ip_mreq mreq{};
    mreq.imr_multiaddr = groupAddress.sin_addr;
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);

    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr iface{};
    inet_pton(AF_INET, "127.0.0.1", &iface);
    // Sends through the loopback interface; otherwise the routing table would choose the
    // interface.
    setsockopt(out, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    // On a UDP socket this only fixes the destination, so send needs no address; nothing is
    // exchanged.
    connect(out, reinterpret_cast<sockaddr*>(&groupAddress), sizeof groupAddress);

    Collector collector(count);
    std::atomic<bool> stop{false};
    // The socket is already bound and joined here, so datagrams that arrive before the thread
    // first polls wait in the receive buffer. The 50 ms poll timeout lets the loop notice stop
    // when no traffic comes.
    std::thread reader([&] {
        char datagram[2048];
        while (!stop) {
            pollfd p{in, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                const ssize_t n = recv(in, datagram, sizeof datagram, 0);
                if (n > 0) {
                    collector.Take(datagram, static_cast<size_t>(n));
                }
            }
        }
    });
    const int64_t start =
        Publish(count, rate, [&](const char* payload) { send(out, payload, MESSAGE_BYTES, 0); });
    // Nothing repeats a lost raw datagram, so after a loss this waits the full two seconds.
    WaitFor([&] { return collector.Count() >= count; }, 2000);
    stop = true;
    // The thread uses the collector, the flag and the socket by reference, so it must end before
    // the results are read and the sockets closed.
    reader.join();
    collector.Fill(r, start);
    close(in);
    close(out);
    return r;
}

// ---- the bus -----------------------------------------------------------------

class SenderSide : public CHalvexApi_SenderEventHandler {
public:
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 0; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int membership) override {
        // Membership 1 sets the flag and any other value clears it. Bus polls it from the main
        // thread, hence the atomic.
        channel = membership == 1;
        return 0;
    }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }
    std::atomic<bool> channel{false};
};

// Feeds published messages to the collector, except the first, which is the warm-up and carries no
// stamp.
class ReceiverSide : public CHalvexApi_ReceiverEventHandler {
public:
    explicit ReceiverSide(uint64_t count) : collector(count) {}
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 0; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int membership) override {
        channel = membership == 1;
        return 0;
    }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }
    int onChannelPublishedData(const char*, int, const void* data, int length) override {
        if (warmedUp) {
            collector.Take(data, static_cast<size_t>(length));
        } else {
            warmedUp = true;
        }
        return 0;
    }
    int onGroupPublishedData(const char*, const char*, int, const void*, int) override { return 0; }
    std::atomic<bool> channel{false};
    std::atomic<bool> warmedUp{false};
    Collector collector;
};

// One complete run with its own sender and receiver: connect both, wait for the channel, warm up,
// publish, wait for the deliveries, collect the figures. A failed setup step ends the process.
Result Bus(const std::string& group, int port, uint64_t count, double rate, double dropRatio) {
    Result r;
    // The text says 1% for any ratio above 0, so it fits only the 0.01 that main passes.
    r.name = dropRatio > 0 ? "HalvexApi, 1% of datagrams dropped" : "HalvexApi, no loss";
    r.rate = rate;
    r.sent = count;
    SenderSide senderSide;
    ReceiverSide receiverSide(count);
    CHalvexApi_SenderInterface* createdSender = nullptr;
    CHalvexApi_ReceiverInterface* createdReceiver = nullptr;
    if (HalvexApi_CreateSender("bench", group.c_str(), port, 0, &senderSide, &createdSender) != 1 ||
        HalvexApi_CreateReceiver("bench", group.c_str(), port, &receiverSide, &createdReceiver) != 1) {
        fprintf(stderr, "cannot create the bus objects\n");
        exit(1);
    }
    auto* sender = static_cast<CHalvexApi_Sender*>(createdSender);
    auto* receiver = static_cast<CHalvexApi_Receiver*>(createdReceiver);
    {
        // Held across both calls, so that no join request leaves before the loopback interface is
        // added.
        Kordo::CMutexGuard guard(sender->lock());
        if (sender->connect() != 1 || sender->addOutgoingInterface("127.0.0.1") != 1) {
            fprintf(stderr, "cannot connect the sender\n");
            exit(1);
        }
    }
    if (receiver->addIncomingInterface("127.0.0.1") != 1 || receiver->connect() != 1) {
        fprintf(stderr, "cannot connect the receiver\n");
        exit(1);
    }
    // Publishing starts once both sides have the channel and the receiver's
    // window exists (losses count from its first SN).
    if (!WaitFor([&] { return senderSide.channel && receiverSide.channel; }, 15000)) {
        fprintf(stderr, "no channel\n");
        exit(1);
    }
    // The receiver side swallows the first message it gets. Without this one it would swallow
    // message 0, and the collector could not reach the full count.
    char warmUp[MESSAGE_BYTES] = {};
    sender->publishOnChannel(DATA_TYPE, warmUp, sizeof warmUp);
    WaitFor([&] { return receiverSide.warmedUp.load(); }, 15000);

    // Set only after the warm-up, so the drops fall on the measured messages.
    if (dropRatio > 0) {
        HalvexDropHook::Set(dropRatio, 20240611);
    }
    const int64_t start = Publish(count, rate, [&](const char* payload) {
        sender->publishOnChannel(DATA_TYPE, payload, MESSAGE_BYTES);
    });
    // The time publishing should take, which lengthens the wait below: 100,000 messages at 20,000
    // msg/s give 5000 ms, so 15 s in all. The unpaced case is split off to avoid dividing by 0.
    const int publishMs = rate > 0 ? static_cast<int>(static_cast<double>(count) * 1000.0 / rate) : 0;
    WaitFor([&] { return receiverSide.collector.Count() >= count; }, publishMs + 10000);
    // Read before the hook is switched off, and tooLate below before the receiver is destroyed.
    r.dropped = HalvexDropHook::Dropped();
    HalvexDropHook::Off();
    receiverSide.collector.Fill(r, start);
    r.tooLate = receiver->tooLateEvents();
    // Both objects hold handlers that live on this stack frame, so they must be gone before the
    // function returns.
    HalvexApi_DestroyReceiver(receiver);
    HalvexApi_DestroySender(sender);
    return r;
}

void Print(const Result& r) {
    char rate[32];
    if (r.rate > 0) {
        snprintf(rate, sizeof rate, "%.0f", r.rate);
    } else {
        snprintf(rate, sizeof rate, "max");
    }
    // The lost column subtracts at most r.sent, because duplicates can push delivered above it and
    // the unsigned difference would wrap: 100 sent and 101 delivered print 0.
    printf("%-36s %9s %8llu %9llu %6llu %6llu %7llu %8llu %11.0f %9.1f %9.1f %9.1f\n", r.name.c_str(), rate,
           static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.delivered),
           static_cast<unsigned long long>(r.sent - std::min(r.sent, r.delivered)),
           static_cast<unsigned long long>(r.outOfOrder), static_cast<unsigned long long>(r.tooLate),
           static_cast<unsigned long long>(r.dropped), r.throughput, r.p50, r.p99, r.max);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
    // A rate of 0 on the command line makes all four runs unpaced.
    const double rate = argc > 2 ? strtod(argv[2], nullptr) : 20000;
    if (HalvexApi_Init() != 1 || HalvexApi_SetTcpInterface("127.0.0.1") != 1) {
        fprintf(stderr, "cannot start the library\n");
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    printf("%llu messages of %zu bytes per run, one sender and one receiver on 127.0.0.1\n",
           static_cast<unsigned long long>(count), MESSAGE_BYTES);
    printf("%-36s %9s %8s %9s %6s %6s %7s %8s %11s %9s %9s %9s\n", "run", "rate/s", "sent", "delivered",
           "lost", "order", "late", "dropped", "delivered/s", "p50 us", "p99 us", "max us");
    // Each run draws its own group and port, which keeps leftover datagrams of one run out of the
    // next. The two floors come first, then the bus without and with drops.
    Print(RawUdp(RandomGroup(random), FreePort(), count, 0));
    Print(RawUdp(RandomGroup(random), FreePort(), count, rate));
    Print(Bus(RandomGroup(random), FreePort(), count, rate, 0.0));
    Print(Bus(RandomGroup(random), FreePort(), count, rate, 0.01));
    printf(
        "lost: sent and never delivered; order: deliveries out of order; late: \"too late\" resets of the\n"
        "receiver's window; dropped: datagrams thrown away by the drop hook (then fetched again over "
        "TCP).\n");
    return 0;
}
