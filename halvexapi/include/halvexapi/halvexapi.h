// HalvexApi: a reliable publish/subscribe bus over IP multicast.
//
// A sender multicasts numbered messages to a UDP group; receivers join the
// group, deliver each sender's messages in order and fetch the ones they lost
// from the sender over a TCP retrieval channel. Every member of the bus has a
// member name that is unique on the bus:
//     sender:   "<name>#P<n>_<process id>@<local address>"
//     receiver: "<name>#S<n>_<process id>@<local address>"
// where <n> counts the senders (receivers) created by the process from 1.
// Member names are shorter than 255 characters.
//
// Start-up, in this order:
//     HalvexApi_SetTraceFunction(...);  HalvexApi_SetTraceLevel(...);
//     HalvexApi_SetTimeBeginPeriod(...);           // optional, before Init
//     HalvexApi_Init();
//     HalvexApi_SetTcpInterface("192.0.2.2");      // optional, after Init
//     HalvexApi_SetResendBudget(256, 32);           // optional
// then create bus objects, connect them, use them, disconnect and destroy
// them; HalvexApi_Terminate last.
//
// Results: every entry function and every interface operation returns 1 for
// success and 0 for failure; failures are explained by the trace. Nothing
// throws across this interface.
//
// Data types: channel and group data carry an application data type above
// 9999; private data types are 1001 to 10000 (a sender may also send 109, a
// receiver 108, 110 and 111: the monitoring messages). Names of members and
// groups are NUL-terminated texts.
#pragma once

#include <cstdint>

#define HALVEXAPI_API __attribute__((visibility("default")))

// The role of a member of a group or of a retrieval channel.
enum HalvexApi_Role_t : int32_t {
    HalvexApi_Role_Publisher = 1,   // a sender
    HalvexApi_Role_Subscriber = 2,  // a receiver
};

// Trace levels: 0 off, 1 errors, 2 information, 3 debug, 4 everything.
// The callback gets the level, a category (a short tag such as "HalvexApi"
// or "HalvexApi TxJoinRequest") and the finished text (at most 30,000
// characters). It is called on whichever library thread traces, several at
// once, with no library lock held; its result is not read.
typedef int (*HalvexApi_TraceFunction_t)(int level, const char* category, const char* text);

// Callbacks common to both roles, implemented by the application. They run on
// library threads (stated per callback) with no library lock held, so they
// may call back into the bus object. Every pointer they receive is valid only
// during the call. Their results are not read. Once disconnect (or the
// destroy function) has returned, no callback is made, except on the thread
// that called it from inside a callback.
//
// Threads, on a receiver: published data, and the group memberships of its
// own joins and of senders joining or leaving groups, on its delivery thread,
// in each sender's order; a channel to a sender opening or closing, private
// data from it and the memberships a lost sender takes with it, on that
// sender's channel thread. On a sender: a receiver's channel opening on the
// sender's broker thread; a channel closing, private data and receivers'
// group memberships on that receiver's channel thread (except that when a
// receiver comes back under its name before its ended channel was reported,
// that channel's closing and the memberships it takes with it are reported
// on the broker thread, just before the new channel opens); its own
// joinGroup on the calling thread.
class HALVEXAPI_API CHalvexApi_EventHandler {
public:
    CHalvexApi_EventHandler() = default;
    CHalvexApi_EventHandler(const CHalvexApi_EventHandler&) = default;
    CHalvexApi_EventHandler& operator=(const CHalvexApi_EventHandler&) = default;
    virtual ~CHalvexApi_EventHandler();

    // A member of a group that this object has joined appeared (membership 1)
    // or went (0). On a sender, its own joinGroup reports every known member
    // of the group on the calling thread, publishers first and the sender
    // itself among them.
    virtual int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                                  int membership) = 0;
    // A retrieval channel to a peer opened (1) or closed (0); on a receiver
    // the peer is a sender (role 1), on a sender a receiver (role 2). Each
    // channel that opened is reported closed once, unless the object was
    // disconnected first.
    virtual int onChannelMembership(const char* peer, HalvexApi_Role_t role, int membership) = 0;
    // Private data from a peer over its retrieval channel, under the peer's
    // member name. A receiver also gets here the monitoring messages a
    // sender sends (types 109 and 112, the bytes behind the sender's name).
    virtual int onPrivateData(const char* peer, int msgType, const void* data, int length) = 0;
};

// A sender's handler: the common callbacks only.
class HALVEXAPI_API CHalvexApi_SenderEventHandler : public CHalvexApi_EventHandler {
public:
    CHalvexApi_SenderEventHandler() = default;
    CHalvexApi_SenderEventHandler(const CHalvexApi_SenderEventHandler&) = default;
    CHalvexApi_SenderEventHandler& operator=(const CHalvexApi_SenderEventHandler&) = default;
    ~CHalvexApi_SenderEventHandler() override;
};

// A receiver's handler adds the delivery of published data, each sender's
// messages exactly once and in that sender's order.
class HALVEXAPI_API CHalvexApi_ReceiverEventHandler : public CHalvexApi_EventHandler {
public:
    CHalvexApi_ReceiverEventHandler() = default;
    CHalvexApi_ReceiverEventHandler(const CHalvexApi_ReceiverEventHandler&) = default;
    CHalvexApi_ReceiverEventHandler& operator=(const CHalvexApi_ReceiverEventHandler&) = default;
    ~CHalvexApi_ReceiverEventHandler() override;

    // A channel message: data type, then the application's bytes.
    virtual int onChannelPublishedData(const char* sender, int dataType, const void* data, int length) = 0;
    // A message of a group this receiver has joined.
    virtual int onGroupPublishedData(const char* sender, const char* group, int dataType, const void* data,
                                     int length) = 0;
};

// The operations common to senders and receivers. Objects of the interface
// classes are made and destroyed only by the entry functions below; the
// application never constructs or deletes one.
class HALVEXAPI_API CHalvexApi_Interface {
public:
    CHalvexApi_Interface() = default;
    CHalvexApi_Interface(const CHalvexApi_Interface&) = default;
    CHalvexApi_Interface& operator=(const CHalvexApi_Interface&) = default;
    virtual ~CHalvexApi_Interface();

    // Opens the object's sockets and starts its threads. Fails when already
    // connected. A sender listens for retrieval channels on its TCP port,
    // bound to the address in its member name; a port in use fails connect.
    // A receiver joins its group on its incoming interface, or else on the
    // local address (HalvexApi_SetTcpInterface), and opens a channel to each
    // sender whose join request it hears.
    virtual int connect() = 0;
    // Closes what connect opened and waits for the object's threads; fails
    // when not connected. A sender keeps its stored messages. A disconnected
    // object may be connected again.
    virtual int disconnect() = 0;
    // Joins a group (a non-empty text); joined or not before, every known
    // member of the group is then reported through onGroupMembership, the
    // object itself among them. A sender that joins for the first time
    // multicasts its membership and reports on the calling thread; a receiver
    // joins in order with its delivered data and reports on its delivery
    // thread.
    virtual int joinGroup(const char* group) = 0;
    // Leaves a joined group; fails for a group not joined. The application
    // is not told of its own leaving.
    virtual int leaveGroup(const char* group) = 0;
    // Retrieval channels opened afterwards drop a peer silent for this long
    // (whole seconds, at least 1; 30 s unless set; a receiver takes at most
    // 3600 s).
    virtual int setKeepAliveTimeout_ms(unsigned ms) = 0;
};

class HALVEXAPI_API CHalvexApi_SenderInterface : public CHalvexApi_Interface {
public:
    CHalvexApi_SenderInterface() = default;
    CHalvexApi_SenderInterface(const CHalvexApi_SenderInterface&) = default;
    CHalvexApi_SenderInterface& operator=(const CHalvexApi_SenderInterface&) = default;
    ~CHalvexApi_SenderInterface() override;

    // While connected: datagrams leave by every added interface (a dotted
    // IPv4 address of this host) in the order added, and no longer by the
    // system's default interface. Adding one twice, or removing one that was
    // not added, fails.
    virtual int addOutgoingInterface(const char* address) = 0;
    virtual int removeOutgoingInterface(const char* address) = 0;

    // Publishing numbers each message (1, 2, 3, ...), multicasts it and keeps
    // it for re-sending over TCP. The data type must be above 9999; data may
    // be null only with length 0. A message must fit one datagram (its size
    // is the data, the member name and a header of 20 bytes, for groups also
    // the group name and 8 bytes); a refused message takes no number.
    virtual int publishOnGroup(const char* group, unsigned dataType, const void* data, unsigned length) = 0;
    virtual int publishOnChannel(unsigned dataType, const void* data, unsigned length) = 0;
    // Private data to one receiver over its retrieval channel: type 1001 to
    // 10000 or 109, length 0 or more. 1 only when it was sent.
    virtual int sendPrivateDataToReceiver(const char* receiver, unsigned msgType, const void* data,
                                          int length) = 0;

    // Compression settings, only before connect. Compressed datagrams carry
    // one running zlib stream per sender and leave when the buffer size is
    // reached or within about 1 ms. There is no way to switch it off again.
    virtual int enableCompression() = 0;
    // 1 to 63 KB; 40 KB unless set.
    virtual int setCompressionBufferSize_KB(int kb) = 0;
    // Kept and not used.
    virtual int setCompressionPeriod_us(int us) = 0;

    // Aggregation: group messages numbered and kept like publishOnGroup's but
    // collected in an envelope of at most 10,239 bytes, which leaves as one
    // datagram by sendEnvelopedData. A message that does not fit the room left
    // is refused (send the envelope, then publish it again). envelopeBytes, when
    // not null, receives the bytes now in the envelope.
    virtual int envelopGroupData(const char* group, unsigned dataType, const void* data, unsigned length,
                                 int* envelopeBytes) = 0;
    // 1 when a datagram was sent, 0 when the envelope was empty.
    virtual int sendEnvelopedData() = 0;
};

class HALVEXAPI_API CHalvexApi_ReceiverInterface : public CHalvexApi_Interface {
public:
    CHalvexApi_ReceiverInterface() = default;
    CHalvexApi_ReceiverInterface(const CHalvexApi_ReceiverInterface&) = default;
    CHalvexApi_ReceiverInterface& operator=(const CHalvexApi_ReceiverInterface&) = default;
    ~CHalvexApi_ReceiverInterface() override;

    // The interface (a dotted IPv4 address of four decimal parts) on which
    // connect joins the group; only before connect.
    virtual int addIncomingInterface(const char* address) = 0;
    // Does nothing and returns 0.
    virtual int removeOutgoingInterface(const char* address) = 0;
    // Private data to one sender over its retrieval channel: type 1001 to
    // 10000, 108, 110 or 111, length 0 or more. 1 only when it was sent.
    // 108 asks the sender for a 109 for each of its channels and then for
    // each channel that opens or closes; 110 for a 112 for each group it has
    // joined and then for each join and leave; 111 ends the 112s.
    virtual int sendPrivateDataToPublisher(const char* sender, unsigned msgType, const void* data,
                                           int length) = 0;
};

extern "C" {

// Starts the library once per process: reads this host's name and first IPv4
// address (the local address), starts the library's timers. 1 also when
// already started; 0 when the local address cannot be read.
HALVEXAPI_API int HalvexApi_Init();
// Stops the library's timers; 0 when not started. Destroy every bus object
// before.
HALVEXAPI_API int HalvexApi_Terminate();
// Copies the library's version, date and time texts into three buffers of
// size bytes each (at least 16). Needs no HalvexApi_Init.
HALVEXAPI_API int HalvexApi_GetVersion(char* version, char* date, char* time, unsigned size);
// A null function switches tracing off. Set it before several threads use
// the library.
HALVEXAPI_API int HalvexApi_SetTraceFunction(HalvexApi_TraceFunction_t function);
// Levels 0 to 4 give 1; any other value lets every message pass and gives 0.
HALVEXAPI_API int HalvexApi_SetTraceLevel(unsigned level);
// A timer resolution in ms, only before HalvexApi_Init (0 afterwards). It is
// traced and kept; this platform's timers need no system request.
HALVEXAPI_API int HalvexApi_SetTimeBeginPeriod(int periodMs);
// Replaces the local address, which goes into the member names of objects
// created afterwards and into their join requests; call it after
// HalvexApi_Init (which reads the local address again). Only a dotted IPv4
// address of one of this host's interfaces is accepted.
HALVEXAPI_API int HalvexApi_SetTcpInterface(const char* address);
// The re-send budget of each retrieval channel a sender opens afterwards:
// the stored messages a receiver asks for again are sent at no more than
// megabytesPerSecond on average, and a channel that was quiet may send
// burstMegabytes at once. It guards a sender against a receiver that asks
// for the same data over and over; by default (256 MB/s, 32 MB) it never
// holds back the repair of what a receiver lacks after a loss at a sender's
// full publishing rate. Both 1 or more; 0 when refused.
HALVEXAPI_API int HalvexApi_SetResendBudget(unsigned megabytesPerSecond, unsigned burstMegabytes);

// Creates an unconnected sender on the multicast group udpAddress:udpPort
// whose retrieval channels are accepted on tcpPort (1 to 65535, or 0 for a
// port the system chooses, which its join requests then announce). The name
// gets the unique member-name suffix; the handler belongs to the application
// and must outlive the sender. Needs HalvexApi_Init.
HALVEXAPI_API int HalvexApi_CreateSender(const char* name, const char* udpAddress, int udpPort, int tcpPort,
                                         CHalvexApi_SenderEventHandler* handler,
                                         CHalvexApi_SenderInterface** sender);
// Disconnects the sender when still connected and destroys it; the pointer
// is invalid afterwards (the memory goes once no library thread uses it).
HALVEXAPI_API int HalvexApi_DestroySender(CHalvexApi_SenderInterface* sender);

// Creates an unconnected receiver of the multicast group udpAddress:udpPort
// (a dotted IPv4 multicast address; port 1 to 65535). The name gets the
// unique member-name suffix; the handler belongs to the application and must
// outlive the receiver. Needs HalvexApi_Init.
HALVEXAPI_API int HalvexApi_CreateReceiver(const char* name, const char* udpAddress, int udpPort,
                                           CHalvexApi_ReceiverEventHandler* handler,
                                           CHalvexApi_ReceiverInterface** receiver);
// Disconnects the receiver when still connected and destroys it; the pointer
// is invalid afterwards (the memory goes once no library thread uses it).
HALVEXAPI_API int HalvexApi_DestroyReceiver(CHalvexApi_ReceiverInterface* receiver);

}  // extern "C"
