// Fuzz target of the bus receiver's datagram reading: a connected receiver
// of a group on 127.0.0.1 gets the input's datagrams from a socket of this
// target, and its UDP thread takes each one apart ('U' plain, 'C'
// compressed, 'A' aggregated) with its own length checks and inflate
// streams, queueing what it accepts to the receiver's dispatcher.
//
// Input: datagrams, each a big-endian 16-bit word and then its bytes; bit 15
// of the word deflates everything behind the datagram's first 20 bytes on
// the input's running zlib stream with a full flush, as a compressing sender
// does; bits 0 to 14 count the bytes. At most 16 datagrams are sent, from a
// socket of their own for each input, so that no inflate stream runs on from
// the last input.
//
// The UDP thread reads a source's datagrams in order, so a join request of a
// sender named for this input, sent after them, marks the point where all of
// them have been read: its trace says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus_support.h"
#include "peer_io.h"
#include "trace_sink.h"
#include "wire.h"

namespace {

constexpr const char* kTarget = "bus_datagrams";
constexpr size_t kMaxDatagrams = 16;
constexpr uint16_t kDeflateBit = 0x8000;
constexpr int kResendMs = 500;

// The join request that ends the current input, and whether a trace has
// named it yet.
struct Marker {
    std::mutex lock;
    std::condition_variable seen;
    std::string name;
    bool traced = false;
};

Marker& TheMarker() {
    static Marker* const marker = new Marker();  // library threads may trace at exit
    return *marker;
}

int WatchTrace(int level, const char* category, const char* text) {
    fuzzinput::SinkTrace(level, category, text);
    if (text == nullptr) {
        return 1;
    }
    Marker& marker = TheMarker();
    std::lock_guard<std::mutex> lock(marker.lock);
    if (!marker.name.empty() && std::strstr(text, marker.name.c_str()) != nullptr) {
        marker.traced = true;
        marker.seen.notify_all();
    }
    return 1;
}

class Deflater {
public:
    ~Deflater() {
        if (m_started) {
            deflateEnd(&m_stream);
        }
    }
    // The bytes deflated with a full flush, on one stream for the whole input.
    std::string deflated(const uint8_t* bytes, size_t size) {
        if (!m_started) {
            if (deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
                fuzzinput::GiveUp(kTarget, "deflateInit");
            }
            m_started = true;
        }
        std::string out;
        m_stream.next_in = const_cast<Bytef*>(bytes);
        m_stream.avail_in = static_cast<uInt>(size);
        do {
            unsigned char chunk[4096];
            m_stream.next_out = chunk;
            m_stream.avail_out = sizeof chunk;
            deflate(&m_stream, Z_FULL_FLUSH);
            out.append(reinterpret_cast<char*>(chunk), sizeof chunk - m_stream.avail_out);
        } while (m_stream.avail_out == 0);
        return out;
    }

private:
    z_stream m_stream{};
    bool m_started = false;
};

std::vector<std::string> Datagrams(const uint8_t* data, size_t size) {
    std::vector<std::string> datagrams;
    Deflater deflater;
    size_t at = 0;
    while (datagrams.size() < kMaxDatagrams && size - at >= 2) {
        const uint16_t word = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
        at += 2;
        const size_t length = std::min<size_t>(word & ~kDeflateBit, size - at);
        const uint8_t* bytes = data + at;
        at += length;
        if ((word & kDeflateBit) != 0 && length > HalvexWire::HEADER_SIZE) {
            std::string datagram(reinterpret_cast<const char*>(bytes), HalvexWire::HEADER_SIZE);
            datagram += deflater.deflated(bytes + HalvexWire::HEADER_SIZE, length - HalvexWire::HEADER_SIZE);
            datagrams.push_back(std::move(datagram));
        } else {
            datagrams.emplace_back(reinterpret_cast<const char*>(bytes), length);
        }
    }
    return datagrams;
}

// A socket that sends to the group by the loopback interface only: time to
// live 0, so nothing it sends ever leaves this host.
class GroupSender {
public:
    GroupSender(const std::string& group, int port) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char ttl = 0;
        const unsigned char loop = 1;
        m_group.sin_family = AF_INET;
        m_group.sin_port = htons(static_cast<uint16_t>(port));
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
            ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
            ::inet_pton(AF_INET, group.c_str(), &m_group.sin_addr) != 1) {
            fuzzinput::GiveUp(kTarget, "cannot make the group socket");
        }
    }
    ~GroupSender() { ::close(m_fd); }
    void send(const std::string& datagram) {
        // A datagram the system refuses (too large) is simply not sent.
        (void)::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_group),
                       sizeof m_group);
    }

private:
    int m_fd = -1;
    sockaddr_in m_group{};
};

std::string JoinRequest(const std::string& name) {
    const char* address = "127.0.0.1";
    std::string message(HalvexWire::JoinRequestSize(name.size() + 1, std::strlen(address)), '\0');
    // Port 0: the receiver reads the request whole, then refuses it.
    HalvexWire::WriteJoinRequest(message.data(), 0, name.c_str(), name.size() + 1, 0, address,
                                 std::strlen(address));
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzinput::LoopbackReceiver bus(kTarget, WatchTrace);
    static unsigned long inputs = 0;

    GroupSender sender(bus.group, bus.port);
    for (const std::string& datagram : Datagrams(data, size)) {
        sender.send(datagram);
    }

    Marker& marker = TheMarker();
    const std::string name = "end" + std::to_string(++inputs) + "@127.0.0.1";
    {
        std::lock_guard<std::mutex> lock(marker.lock);
        marker.name = name;
        marker.traced = false;
    }
    const std::string request = JoinRequest(name);
    // Sent again while it goes unseen: a receiver that lost a channel reads
    // the group on a new socket from its next housekeeping tick on.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzzinput::kReportWaitMs);
    std::unique_lock<std::mutex> lock(marker.lock);
    while (!marker.traced) {
        if (std::chrono::steady_clock::now() > deadline) {
            fuzzinput::GiveUp(kTarget, "the receiver never read the datagrams");
        }
        lock.unlock();
        sender.send(request);
        lock.lock();
        marker.seen.wait_for(lock, std::chrono::milliseconds(kResendMs), [&] { return marker.traced; });
    }
    marker.name.clear();
    return 0;
}
