// CHalvexApi_Multicast: a bus object's UDP side. For a sender it owns the
// sockets the group's datagrams leave by, sends every numbered message plain
// ('U'), compressed ('C') or aggregated ('A'), keeps it in the message store,
// and multicasts the join request. A receiver uses one as its subscriber
// socket, whose store stays empty.
//
// Datagram forms:
//   'U' one message.
//   'C' the first message's 20-byte header as it is, then the next stretch of
//       the sender's one zlib stream holding the rest of that message and
//       whole further messages; each message ends with a sync flush and each
//       datagram with a full flush, so a receiver that lost a datagram or
//       joined late inflates again from the next one (raw, from offset 20).
//       A message never straddles two datagrams, and no datagram passes the
//       UDP limit.
//   'A' whole messages one after the other (the envelope).
//
// All sending goes through the object's re-entrant lock: the publishing
// thread, the 1 ms flush timer and the join-request timer. Lock order: the
// sender's lock, this lock, the store's lock, the pool's lock.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kordo/hash_map.h"
#include "kordo/locks.h"
#include "kordo/socket.h"
#include "kordo/wait_timer.h"
#include "message_storage.h"

class CHalvexApi_BufferPool;

class CHalvexApi_Multicast : public Kordo::CWaitTimer {
public:
    static constexpr long SOCKET_BUFFER_SIZE = 262144;
    static constexpr int OUTGOING_TTL = 64;

    // pool: the owner's message buffers (null on a receiver).
    explicit CHalvexApi_Multicast(CHalvexApi_BufferPool* pool);
    ~CHalvexApi_Multicast() override;

    // Opens the main socket towards group:port and, with compression, the
    // deflate stream and the 1 ms flush timer. tcpPort and announcedAddress
    // go into the join request. The period is kept and not used. A failure
    // leaves the object closed.
    bool initPublisher(const char* group, int port, int tcpPort, const char* announcedAddress,
                       bool compression, int compressionBufferBytes, int compressionPeriod);
    // Receiver side: the main socket joins group:port on the incoming
    // interface (or the default one).
    bool initSubscriber(const char* group, int port);
    // The interface a subscriber joins on; null or empty for none.
    void setIncomingInterface(const char* address);
    // Sends what is pending, stops the flush timer and closes the main
    // socket. Added outgoing sockets stay for a later initPublisher.
    bool close();

    bool addOutgoingInterface(const char* address);
    bool removeOutgoingInterface(const char* address);

    // One datagram on every added socket in order, or else on the main
    // socket. What a socket fails to send counts as lost like any datagram on
    // the network: receivers fetch it over TCP. False only when sending
    // threw. Callers hold the lock.
    bool sendUdp(const char* buffer, size_t length);

    // Sends a numbered message (compressed when compression is on) and keeps
    // it: true when the store took it, and the message then belongs to the
    // store whatever the send did. False when it was neither stored nor sent;
    // the caller keeps the buffer.
    bool sendReliableData(uint32_t sn, char* message, size_t size, bool heap);
    // Puts a numbered message into the envelope and keeps it; out gets the
    // bytes now in the envelope. False when it does not fit ("Too many
    // bytes!") or was not stored; the caller keeps the buffer then.
    bool envelope(uint32_t sn, char* message, size_t size, int* out, bool heap);
    // Whether a message of size bytes fits the envelope's room, traced as
    // envelope() traces a refusal; asked before the message takes an SN.
    bool envelopeHasRoom(size_t size);
    // One 'A' datagram of the envelope; false when it was empty.
    bool sendEnvelopedData();

    // The 104, built at the first call after initPublisher; later calls
    // only write the SN.
    bool sendJoinRequest(const char* senderName, uint32_t sn);
    // A numbered 105, built on the heap and sent as sendReliableData.
    bool sendUDPMembership(uint32_t sn, const char* senderName, const char* group, int membership);

    // The largest numbered message a compressed datagram can always carry.
    static size_t MaxCompressedMessageSize();

    CHalvexApi_MessageStorage& store() { return m_store; }
    Kordo::CMutex& lock() { return m_lock; }
    // The main socket's descriptor (the receiver's UDP thread reads it).
    Kordo::SOCKET socketHandle() const { return m_mainSocket.Handle(); }
    bool subscriberJoined() const { return m_subscriberJoined; }

    // The compression flush.
    void OnTimer(uint64_t id) override;

private:
    struct OutgoingSocket {
        std::string address;
        std::unique_ptr<Kordo::CSocket> socket;
    };

    bool setOutgoingInterface(Kordo::CSocket& socket, const char* address);
    bool raiseReceiveBuffer();
    bool sendUncompressed(uint32_t sn, char* message, size_t size, bool heap);
    bool sendCompressed(uint32_t sn, char* message, size_t size, bool heap);
    // Deflates input into the output buffer behind the pending bytes; false
    // when zlib failed or the output did not fit.
    bool deflateInto(const char* input, size_t length, int flush);
    // Ends the pending datagram with a full flush and sends it.
    void flushPending();
    void endCompression();

    CHalvexApi_MessageStorage m_store;

    std::string m_group;
    int m_port = 0;
    int m_tcpPort = 0;
    std::string m_announcedAddress;

    bool m_compressionOn = false;
    int m_compressionBufferSize = 0;
    int m_compressionPeriod = 0;
    bool m_streamReady = false;
    z_stream m_stream{};
    std::vector<char> m_output;
    size_t m_pending = 0;

    std::vector<char> m_envelope;
    size_t m_envelopeBytes = 0;

    Kordo::CSocket m_mainSocket;
    Kordo::CMutex m_lock;
    std::vector<OutgoingSocket> m_outgoing;
    Kordo::CHashMap<Kordo::CSzMapKey, const char*, Kordo::CSocket*, Kordo::CSocket*> m_outgoingByAddress{10};

    std::vector<char> m_joinRequest;

    bool m_subscriberJoined = false;
    std::string m_incomingInterface;
};
