// The peers of the bus scenario: one sender, one and four receivers, the
// suite's 100-byte stamped messages at its stated publish rate
// (bench_util.h), every datagram on the loopback interface:
//   ZeroMQ's reliable multicast, PUB to SUB over epgm:// when this build of
//   the library carries it, otherwise over norm://; the run says which, or
//   that neither works here;
//   the floor: raw UDP datagrams to the same kind of group, sent with
//   IP_MULTICAST_IF 127.0.0.1 and received by sockets that joined on
//   127.0.0.1, one datagram per message; in the unpaced (ceiling) runs sent
//   by sendmmsg and received by recvmmsg, 64 at a time.
// Both run paced at the suite's rate and unpaced with the ceiling count.
//
//     peers_bus_bench      (results as CSV rows on standard output)
#include <zmq.h>

#include <memory>

#include "bus_tally.h"

namespace {

using bench::BusTally;
using bench::NowNs;

constexpr const char* kZmq = "ZeroMQ";
constexpr const char* kFloor = "floor";

std::vector<std::string> StampablePayloads() {
    return bench::Payloads(bench::kBusSize);
}

// ---- ZeroMQ reliable multicast ------------------------------------------

struct ZmqTransport {
    std::string name;  // "norm" or "epgm"
    std::string endpoint;
};

std::string ZmqEndpoint(const std::string& transport, const bench::Group& g) {
    // The interface part keeps sending and joining on the loopback interface.
    return transport + "://127.0.0.1;" + g.address + ":" + std::to_string(g.port);
}

void* ZmqMulticastSocket(void* ctx, int type) {
    void* s = zmq_socket(ctx, type);
    if (s == nullptr) {
        return nullptr;
    }
    const int zero = 0;
    const int rateKbit = 1000000;  // the default of 100 kbit/s would throttle the run
    const int recoveryMs = 10000;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(s, ZMQ_SNDHWM, &zero, sizeof zero);
    zmq_setsockopt(s, ZMQ_RCVHWM, &zero, sizeof zero);
    zmq_setsockopt(s, ZMQ_RATE, &rateKbit, sizeof rateKbit);
    zmq_setsockopt(s, ZMQ_RECOVERY_IVL, &recoveryMs, sizeof recoveryMs);
    return s;
}

// One run of count messages: receivers each with a context of their own (as separate
// processes would have), a sync phase until every receiver has heard the
// sender, then the paced stream. False when the transport does not work
// here (no sync within the time-out).
bool ZmqBus(const std::string& transport, int receivers, uint64_t count, bool report, bool unpaced = false) {
    const bench::Group group = bench::RandomGroup();
    const std::string endpoint = ZmqEndpoint(transport, group);

    std::vector<std::unique_ptr<BusTally>> tallies;
    std::vector<void*> contexts;
    std::vector<void*> subs;
    for (int r = 0; r < receivers; ++r) {
        void* ctx = zmq_ctx_new();
        void* sub = ZmqMulticastSocket(ctx, ZMQ_SUB);
        contexts.push_back(ctx);
        subs.push_back(sub);
        tallies.push_back(std::make_unique<BusTally>(count));
        if (sub == nullptr || zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0) != 0 ||
            zmq_connect(sub, endpoint.c_str()) != 0) {
            fprintf(stderr, "peers: %s receiver: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
            for (size_t i = 0; i < subs.size(); ++i) {
                if (subs[i] != nullptr) {
                    zmq_close(subs[i]);
                }
                zmq_ctx_term(contexts[i]);
            }
            return false;
        }
    }
    void* pubCtx = zmq_ctx_new();
    void* pub = ZmqMulticastSocket(pubCtx, ZMQ_PUB);
    bool ok = pub != nullptr && zmq_connect(pub, endpoint.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "peers: %s sender: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
    }

    std::atomic<bool> running{true};
    std::atomic<int> synced{0};
    std::vector<std::thread> threads;
    for (int r = 0; ok && r < receivers; ++r) {
        threads.emplace_back([&, r] {
            void* sub = subs[static_cast<size_t>(r)];
            const int pollMs = 100;
            zmq_setsockopt(sub, ZMQ_RCVTIMEO, &pollMs, sizeof pollMs);
            char buf[2048];
            bool inSync = false;
            while (running) {
                const int n = zmq_recv(sub, buf, sizeof buf, 0);
                if (n == 0 && !inSync) {
                    inSync = true;
                    ++synced;
                } else if (n > 0) {
                    tallies[static_cast<size_t>(r)]->deliver(buf, static_cast<size_t>(n));
                }
            }
        });
    }
    // Sync messages are empty; the stream starts once every receiver has one.
    const int64_t syncEnd = NowNs() + 10'000'000'000LL;
    while (ok && synced < receivers) {
        if (NowNs() > syncEnd) {
            fprintf(stderr, "peers: no %s message reached the receivers within 10 s\n", transport.c_str());
            ok = false;
            break;
        }
        zmq_send(pub, "", 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int64_t start = 0;
    int64_t published = 0;
    if (ok) {
        auto payloads = StampablePayloads();
        const bench::Pacer pacer(unpaced ? 0 : bench::kBusRate);
        start = pacer.startNs();
        for (uint64_t i = 0; i < count; ++i) {
            pacer.waitTurn(static_cast<long>(i));
            std::string& p = payloads[i % payloads.size()];
            bench::WriteStamp(p.data(), i, NowNs());
            zmq_send(pub, p.data(), p.size(), 0);
        }
        published = NowNs();
        bench::WaitFor(
            [&] {
                for (auto& t : tallies) {
                    if (!t->complete()) {
                        return false;
                    }
                }
                return true;
            },
            bench::kBusDrainMs);
    }
    running = false;
    for (auto& t : threads) {
        t.join();
    }
    if (ok && report) {
        std::vector<const BusTally*> view;
        for (auto& t : tallies) {
            view.push_back(t.get());
        }
        bench::ReportBus(unpaced ? bench::BusCeilingScenario(receivers) : bench::BusScenario(receivers), "",
                         kZmq, view, start, published, transport + " PUB/SUB", NAN);
    }
    if (pub != nullptr) {
        zmq_close(pub);
    }
    zmq_ctx_term(pubCtx);
    for (size_t i = 0; i < subs.size(); ++i) {
        zmq_close(subs[i]);
        zmq_ctx_term(contexts[i]);
    }
    return ok;
}

// ---- raw UDP multicast floor --------------------------------------------

int MulticastSender() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        bench::Fail("cannot make a multicast sender on 127.0.0.1");
    }
    return fd;
}

int MulticastReceiver(const bench::Group& g) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const int off = 0;
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in a = bench::Loopback(g.port);
    inet_pton(AF_INET, g.address.c_str(), &a.sin_addr);
    ip_mreq join{};
    join.imr_multiaddr = a.sin_addr;
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    timeval poll{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        bench::Fail("cannot join a group on 127.0.0.1");
    }
    return fd;
}

void UdpBus(int receivers, bool unpaced) {
    constexpr unsigned kBatch = 64;
    const bench::Group group = bench::RandomGroup();
    const uint64_t count = static_cast<uint64_t>(unpaced ? bench::BusCeilingCount() : bench::BusCount());
    std::vector<std::unique_ptr<BusTally>> tallies;
    std::vector<int> fds;
    for (int r = 0; r < receivers; ++r) {
        tallies.push_back(std::make_unique<BusTally>(count));
        fds.push_back(MulticastReceiver(group));
    }
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r) {
        threads.emplace_back([&, r] {
            const int fd = fds[static_cast<size_t>(r)];
            BusTally& tally = *tallies[static_cast<size_t>(r)];
            std::vector<char> buffers(kBatch * 2048);
            std::vector<iovec> slots(kBatch);
            std::vector<mmsghdr> messages(kBatch);
            while (running) {
                for (unsigned i = 0; i < kBatch; ++i) {
                    slots[i] = {buffers.data() + i * 2048, 2048};
                    messages[i] = mmsghdr{};
                    messages[i].msg_hdr.msg_iov = &slots[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                // The socket's receive time-out ends a wait for the first one.
                const int n = recvmmsg(fd, messages.data(), unpaced ? kBatch : 1, MSG_WAITFORONE, nullptr);
                for (int i = 0; i < n; ++i) {
                    tally.deliver(buffers.data() + i * 2048, messages[static_cast<size_t>(i)].msg_len);
                }
            }
        });
    }
    const int fd = MulticastSender();
    sockaddr_in to = bench::Loopback(group.port);
    inet_pton(AF_INET, group.address.c_str(), &to.sin_addr);
    auto payloads = StampablePayloads();
    const bench::Pacer pacer(unpaced ? 0 : bench::kBusRate);
    std::vector<iovec> slots(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (uint64_t i = 0; i < count;) {
        if (!unpaced) {
            pacer.waitTurn(static_cast<long>(i));
            std::string& p = payloads[i % payloads.size()];
            bench::WriteStamp(p.data(), i, NowNs());
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++i;
            continue;
        }
        // One call for a run of datagrams, each a payload of its own.
        const unsigned run = static_cast<unsigned>(std::min<uint64_t>(kBatch, count - i));
        for (unsigned k = 0; k < run; ++k) {
            std::string& p = payloads[(i + k) % payloads.size()];
            bench::WriteStamp(p.data(), i + k, NowNs());
            slots[k] = {p.data(), p.size()};
            messages[k] = mmsghdr{};
            messages[k].msg_hdr.msg_name = &to;
            messages[k].msg_hdr.msg_namelen = sizeof to;
            messages[k].msg_hdr.msg_iov = &slots[k];
            messages[k].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(fd, messages.data(), run, 0);
        i += sent > 0 ? static_cast<uint64_t>(sent) : 0;
    }
    const int64_t published = NowNs();
    // Nothing is sent again: what has not come within a moment is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running = false;
    for (auto& t : threads) {
        t.join();
    }
    std::vector<const BusTally*> view;
    for (auto& t : tallies) {
        view.push_back(t.get());
    }
    bench::ReportBus(unpaced ? bench::BusCeilingScenario(receivers) : bench::BusScenario(receivers), "",
                     kFloor, view, pacer.startNs(), published,
                     unpaced ? "UDP multicast by sendmmsg/recvmmsg" : "UDP multicast", NAN);
    close(fd);
    for (int f : fds) {
        close(f);
    }
}

// The first transport of this library build that carries a short stream on
// the loopback interface, or none. epgm comes first: libzmq 4.3's NORM
// engine takes no rate and runs NORM's congestion control, which on the
// loopback interface carries only a few thousand messages a second.
std::string ChooseZmqTransport() {
    for (const char* transport : {"epgm", "norm"}) {
        const char* capability = std::string(transport) == "epgm" ? "pgm" : transport;
        if (zmq_has(capability) == 0) {
            fprintf(stderr, "peers: this libzmq has no %s transport\n", transport);
            continue;
        }
        if (ZmqBus(transport, 1, 1000, false)) {
            return transport;
        }
    }
    return "";
}

}  // namespace

int main() {
    bench::KeepStdoutForResults();
    fprintf(stderr, "peers: bus, choosing ZeroMQ's multicast transport\n");
    const std::string transport = ChooseZmqTransport();
    for (int receivers : bench::kBusReceivers) {
        const std::string scenario = bench::BusScenario(receivers);
        fprintf(stderr, "peers: %s\n", scenario.c_str());
        if (transport.empty()) {
            bench::Report(scenario, "", kZmq, "msg/s", NAN, "neither norm nor epgm available");
        } else {
            if (!ZmqBus(transport, receivers, static_cast<uint64_t>(bench::BusCount()), true)) {
                bench::Report(scenario, "", kZmq, "msg/s", NAN, transport + " run failed");
            }
        }
        UdpBus(receivers, false);
    }
    for (int receivers : bench::kBusReceivers) {
        const std::string scenario = bench::BusCeilingScenario(receivers);
        fprintf(stderr, "peers: %s\n", scenario.c_str());
        if (transport.empty()) {
            bench::Report(scenario, "", kZmq, "msg/s", NAN, "neither norm nor epgm available");
        } else if (!ZmqBus(transport, receivers, static_cast<uint64_t>(bench::BusCeilingCount()), true,
                           true)) {
            bench::Report(scenario, "", kZmq, "msg/s", NAN, transport + " run failed");
        }
        UdpBus(receivers, true);
    }
    return 0;
}
