// The peers of the MirelApi TCP scenarios, with the sizes and counts of the
// suite (bench_util.h), all on 127.0.0.1:
//   request/response  ZeroMQ REQ/REP over tcp; the floor is a plain TCP
//                     ping-pong of the same payload, no framing; the
//                     hand-off floor is the same ping-pong with the thread
//                     hand-off of the library: a reader thread of the
//                     client takes each answer off the socket and hands it
//                     to the sending thread, and the far end answers on the
//                     thread that read the request.
//   stream            ZeroMQ PUSH/PULL over tcp; the floor is a plain TCP
//                     stream with one send per message, read in large chunks.
//   fan-out           ZeroMQ PUB with 16 SUB clients, each with a context of
//                     its own (as 16 client processes would have); the floor
//                     is one sender writing each message to 16 TCP sockets.
//
//     peers_tcp_bench      (results as CSV rows on standard output)
#include <zmq.h>

#include <memory>

#include "bench_util.h"

namespace {

using bench::NowNs;
using bench::Report;

constexpr const char* kZmq = "ZeroMQ";
constexpr const char* kFloor = "floor";
// Marks the stream run that gathers messages into sends of about 64 KB, while kFloor in the same
// scenario marks one send per message.
constexpr const char* kPhysical = "physical";
constexpr const char* kHandOff = "hand-off";

void ReportLatency(const std::string& scenario, const char* impl, bench::Samples& samples, const char* note) {
    Report(scenario, "", impl, "p50 us", samples.percentileUs(50), note);
    Report(scenario, "", impl, "p99 us", samples.percentileUs(99), note);
    // A p99.9 drawn from fewer than kTailSamples samples carries the sample count in its note, so
    // that a reader of the CSV can tell how weak the figure is.
    Report(scenario, "", impl, "p99.9 us", samples.percentileUs(99.9),
           static_cast<long>(samples.size()) < bench::kTailSamples
               ? std::string(note) + "; p99.9 from " + std::to_string(samples.size()) + " samples"
               : note);
}

// The caller passes the messages delivered, which for fan-out is more than the messages sent. MB
// here is 1e6 bytes: 100000 messages of 100 bytes in half a second give 200000 msg/s and 20 MB/s.
void ReportRate(const std::string& scenario, const char* impl, double messages, size_t size, int64_t ns,
                const char* note) {
    const double rate = messages / bench::Seconds(ns);
    Report(scenario, "", impl, "msg/s", rate, note);
    Report(scenario, "", impl, "MB/s", rate * static_cast<double>(size) / 1e6, note);
}

// ZeroMQ's plumbing: a context that is torn down with its sockets, which
// never linger.
struct ZmqContext {
    void* ctx = zmq_ctx_new();
    // zmq_ctx_term blocks until every socket of the context is closed, so a function holding a
    // ZmqContext has to close its sockets before the context leaves scope.
    ~ZmqContext() { zmq_ctx_term(ctx); }
};

void* ZmqSocket(void* ctx, int type) {
    void* s = zmq_socket(ctx, type);
    if (s == nullptr) {
        bench::Fail("zmq_socket failed");
    }
    // With a linger of zero, zmq_close discards whatever is still queued, and zmq_ctx_term cannot
    // hang on undelivered messages. The price is an order to keep: a sending socket may be closed
    // once the far side has received everything, not before.
    const int zero = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &zero, sizeof zero);
    return s;
}

// Lets the system pick a free port and reads the real endpoint back, since the wildcard address
// itself cannot be connected to. libzmq writes the endpoint with its terminating zero, so the
// buffer converts directly to a string.
std::string ZmqBindLoopback(void* s) {
    if (zmq_bind(s, "tcp://127.0.0.1:*") != 0) {
        bench::Fail("zmq_bind on 127.0.0.1 failed");
    }
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
    return endpoint;
}

// zmq_connect returns before the connection is established. Success here means the endpoint was
// accepted, which is why the streaming runs exchange an empty message before they start the clock.
void ZmqConnect(void* s, const std::string& endpoint) {
    if (zmq_connect(s, endpoint.c_str()) != 0) {
        bench::Fail("zmq_connect failed");
    }
}

// ---- request/response ----------------------------------------------------

bench::Samples ZmqRequestResponse(size_t size) {
    ZmqContext server;
    ZmqContext client;
    void* rep = ZmqSocket(server.ctx, ZMQ_REP);
    void* req = ZmqSocket(client.ctx, ZMQ_REQ);
    const std::string endpoint = ZmqBindLoopback(rep);
    std::thread responder([rep] {
        // zmq_recv returns the full length of a message even when it had to cut it to fit, and
        // that length is echoed below. The buffer must therefore be at least as large as the
        // largest request size.
        std::vector<char> buf(65536);
        for (;;) {
            const int n = zmq_recv(rep, buf.data(), buf.size(), 0);
            if (n < 0) {
                break;
            }
            // The echo comes before the test for an empty message, because the requester also
            // waits for an answer to its final, empty request.
            zmq_send(rep, buf.data(), static_cast<size_t>(n), 0);
            if (n == 0) {
                break;  // the requester's last word
            }
        }
    });
    ZmqConnect(req, endpoint);
    const auto payloads = bench::Payloads(size);
    std::vector<char> reply(size + 1);
    bench::Samples samples;
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    samples.reserve(static_cast<size_t>(count));
    // One index covers warm-up and measurement. With a warm-up of 2 and a count of 3, i runs from
    // 0 to 4, and rounds 2, 3 and 4 are sampled.
    for (long i = 0; i < warmup + count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        const int64_t start = NowNs();
        zmq_send(req, p.data(), p.size(), 0);
        // A REQ socket must receive the answer before it may send again, so this call also keeps
        // the run at one request outstanding. An error returns -1 and fails the same comparison as
        // a wrong length.
        if (zmq_recv(req, reply.data(), reply.size(), 0) != static_cast<int>(size)) {
            bench::Fail("ZeroMQ reply of the wrong size");
        }
        if (i >= warmup) {
            samples.add(NowNs() - start);
        }
    }
    // The empty request ends the responder's loop. Its answer is taken as well, so the exchange is
    // finished before the join and the closes.
    zmq_send(req, "", 0, 0);
    zmq_recv(req, reply.data(), reply.size(), 0);
    responder.join();
    zmq_close(req);
    zmq_close(rep);
    return samples;
}

// handOff: the client's own reader thread receives each answer and hands it
// to the sending thread, which waits for it as an application thread waits
// for the library's callback; otherwise the sending thread reads the answer
// itself.
bench::Samples TcpPingPong(size_t size, bool handOff) {
    int port = 0;
    const int listenFd = bench::ListenLoopback(&port);
    std::thread responder([listenFd, size] {
        const int fd = bench::AcceptNoDelay(listenFd);
        std::vector<char> buf(size);
        // Without framing, both ends rely on the fixed size: exactly size bytes make a request,
        // and the same bytes go back. The loop ends when a receive or send fails, which happens
        // once the client closes its end.
        while (bench::ReceiveAll(fd, buf.data(), size) && bench::SendAll(fd, buf.data(), size)) {
        }
        close(fd);
    });
    const int fd = bench::ConnectLoopback(port);
    const auto payloads = bench::Payloads(size);
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    // Answers received so far, written by the reader and awaited by the sending thread. It stays
    // at zero when there is no hand-off.
    std::atomic<long> answered{0};
    std::thread reader;
    if (handOff) {
        reader = std::thread([&] {
            std::vector<char> reply(size);
            for (long i = 0; i < warmup + count; ++i) {
                if (!bench::ReceiveAll(fd, reply.data(), size)) {
                    bench::Fail("TCP ping-pong broke");
                }
                // The new value is stored before the notification, so a woken sender finds it. The
                // answer to round i makes the counter i + 1.
                answered.store(i + 1);
                answered.notify_one();
            }
        });
    }
    std::vector<char> reply(size);
    bench::Samples samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warmup + count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        const int64_t start = NowNs();
        if (!bench::SendAll(fd, p.data(), size)) {
            bench::Fail("TCP ping-pong broke");
        }
        if (handOff) {
            // Round i is answered once the counter exceeds i; round 5 waits for the value 6. If
            // the reader stores between the load and the wait, wait sees a value other than seen
            // and returns at once, so no wake-up is lost.
            for (long seen = answered.load(); seen <= i; seen = answered.load()) {
                answered.wait(seen);
            }
        } else if (!bench::ReceiveAll(fd, reply.data(), size)) {
            bench::Fail("TCP ping-pong broke");
        }
        if (i >= warmup) {
            samples.add(NowNs() - start);
        }
    }
    // Without hand-off the thread object was never started, and joining it would throw.
    if (reader.joinable()) {
        reader.join();
    }
    // Closing the client's end is what makes the responder's ReceiveAll fail and its loop end, so
    // this must precede the join.
    close(fd);
    responder.join();
    close(listenFd);
    return samples;
}

// ---- streaming -----------------------------------------------------------

// Returns the time from the first send to the last message received.
int64_t ZmqStream(size_t size, long count) {
    ZmqContext sender;
    ZmqContext receiver;
    void* pull = ZmqSocket(receiver.ctx, ZMQ_PULL);
    void* push = ZmqSocket(sender.ctx, ZMQ_PUSH);
    const std::string endpoint = ZmqBindLoopback(pull);
    std::atomic<bool> ready{false};
    // A plain integer suffices: the consumer writes it before it ends, and it is read after the
    // join.
    int64_t lastNs = 0;
    std::thread consumer([&] {
        std::vector<char> buf(size + 1);
        // Takes the empty handshake message, which is not one of the count messages and would fail
        // the size check below.
        zmq_recv(pull, buf.data(), buf.size(), 0);  // the connection is up
        ready = true;
        for (long i = 0; i < count; ++i) {
            if (zmq_recv(pull, buf.data(), buf.size(), 0) != static_cast<int>(size)) {
                bench::Fail("ZeroMQ message of the wrong size");
            }
        }
        lastNs = NowNs();
    });
    ZmqConnect(push, endpoint);
    zmq_send(push, "", 0, 0);
    // The clock starts after the handshake has arrived, which keeps the time to connect out of the
    // result.
    while (!ready) {
        std::this_thread::yield();
    }
    const auto payloads = bench::Payloads(size);
    const int64_t start = NowNs();
    for (long i = 0; i < count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        // A PUSH socket at its high-water mark blocks rather than drops, so the default limits
        // slow the sender down and the consumer still gets its full count.
        zmq_send(push, p.data(), p.size(), 0);
    }
    // The join waits for the last message. Closing push earlier could discard queued messages, as
    // its linger is zero, and leave the consumer waiting.
    consumer.join();
    zmq_close(push);
    zmq_close(pull);
    return lastNs - start;
}

// Reads until total bytes have come; returns when they have.
void DrainBytes(int fd, size_t total) {
    std::vector<char> buf(1 << 16);
    while (total > 0) {
        // Asking for no more than what is left keeps the read within the total. A total of zero
        // returns without reading.
        const ssize_t got = recv(fd, buf.data(), std::min(buf.size(), total), 0);
        // Zero means that the peer closed before the total had arrived, which is as fatal here as
        // an error.
        if (got <= 0) {
            bench::Fail("TCP stream broke");
        }
        total -= static_cast<size_t>(got);
    }
}

// batchBytes 0: one send per message, the design floor (every message
// leaves alone, as the library's do); 64 KB: the physical floor, what the
// wire and the kernel allow when messages may leave together.
int64_t TcpStream(size_t size, long count, size_t batchBytes) {
    int port = 0;
    const int listenFd = bench::ListenLoopback(&port);
    int64_t lastNs = 0;
    std::thread consumer([&] {
        const int fd = bench::AcceptNoDelay(listenFd);
        DrainBytes(fd, size * static_cast<size_t>(count));
        lastNs = NowNs();
        close(fd);
    });
    const int fd = bench::ConnectLoopback(port);
    const auto payloads = bench::Payloads(size);
    std::vector<char> batch;
    // Before its last append a batch holds less than batchBytes, or nothing when that is 0, so
    // this capacity is enough and the timed loop does not reallocate.
    batch.reserve(batchBytes + size);
    const int64_t start = NowNs();
    for (long i = 0; i < count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        batch.insert(batch.end(), p.begin(), p.begin() + static_cast<long>(size));
        // With batchBytes 0 the first test holds after every append, so each message leaves alone.
        // With 65536 and messages of 100 bytes, 655 make 65500 and the 656th, at 65600, triggers
        // the send. The second test flushes the last, partly filled batch, without which the
        // consumer would wait for bytes that never leave.
        if (batch.size() >= batchBytes || i + 1 == count) {
            if (!bench::SendAll(fd, batch.data(), batch.size())) {
                bench::Fail("TCP stream broke");
            }
            batch.clear();
        }
    }
    consumer.join();
    close(fd);
    close(listenFd);
    return lastNs - start;
}

// ---- fan-out -------------------------------------------------------------

// Every subscriber takes count messages; the result is the time from the
// first send to the last message of the slowest subscriber.
int64_t ZmqFanOut(size_t size, long count) {
    ZmqContext sender;
    void* pub = ZmqSocket(sender.ctx, ZMQ_PUB);
    // Zero means no limit. A PUB socket drops messages for a subscriber whose queue is full, and a
    // subscriber that missed one would never reach its count. The option applies to later binds
    // and connects, so it is set before them, here and on the SUB sockets.
    const int unlimited = 0;
    zmq_setsockopt(pub, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
    const std::string endpoint = ZmqBindLoopback(pub);

    const int clients = bench::kFanOutClients;
    // Held by pointer because a vector of plain ZmqContext would copy them as it grows, and the
    // destructor of each old copy would terminate a context still in use. They are destroyed on
    // return, after the subscriber threads have closed their sockets.
    std::vector<std::unique_ptr<ZmqContext>> contexts;
    std::atomic<int> synced{0};
    // Sized before the threads start, so each writes a slot of its own with no lock and no
    // reallocation. The joins make the values visible to this thread.
    std::vector<int64_t> lastNs(static_cast<size_t>(clients));
    std::vector<std::thread> subscribers;
    for (int c = 0; c < clients; ++c) {
        contexts.push_back(std::make_unique<ZmqContext>());
        void* sub = ZmqSocket(contexts.back()->ctx, ZMQ_SUB);
        zmq_setsockopt(sub, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        ZmqConnect(sub, endpoint);
        // sub and c are captured by value because they belong to one loop pass. The socket passes
        // to the new thread for good: this thread does not touch it again, and the subscriber
        // closes it, as a ZeroMQ socket must not be used by two threads at once.
        subscribers.emplace_back([&, sub, c] {
            std::vector<char> buf(size + 1);
            // Sync messages (empty) come until every subscriber has one.
            while (zmq_recv(sub, buf.data(), buf.size(), 0) != 0) {
            }
            ++synced;
            long got = 0;
            while (got < count) {
                const int n = zmq_recv(sub, buf.data(), buf.size(), 0);
                // Further sync messages may follow the first while other subscribers are still
                // joining. They have length 0 and are skipped without counting, which requires
                // size to be greater than 0.
                if (n == static_cast<int>(size)) {
                    ++got;
                } else if (n < 0) {
                    bench::Fail("ZeroMQ subscriber failed");
                }
            }
            lastNs[static_cast<size_t>(c)] = NowNs();
            zmq_close(sub);
        });
    }
    // The slow-joiner handshake: a subscription is in place once its first
    // sync message arrives.
    while (synced < clients) {
        // Repeated because a PUB socket discards what it sends before a subscription has reached
        // it. One early message could miss every subscriber.
        zmq_send(pub, "", 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto payloads = bench::Payloads(size);
    const int64_t start = NowNs();
    for (long i = 0; i < count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        zmq_send(pub, p.data(), p.size(), 0);
    }
    // Each subscriber ends after its full count, so pub is closed with nothing left to deliver.
    for (auto& t : subscribers) {
        t.join();
    }
    zmq_close(pub);
    return *std::max_element(lastNs.begin(), lastNs.end()) - start;
}

// Each reader connects from its own thread and drains the whole stream. As with ZeroMQ, the result
// runs from the first send to the finish of the slowest reader.
int64_t TcpFanOut(size_t size, long count) {
    int port = 0;
    const int listenFd = bench::ListenLoopback(&port);
    const int clients = bench::kFanOutClients;
    std::vector<int64_t> lastNs(static_cast<size_t>(clients));
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
        readers.emplace_back([&, c] {
            const int fd = bench::ConnectLoopback(port);
            DrainBytes(fd, size * static_cast<size_t>(count));
            lastNs[static_cast<size_t>(c)] = NowNs();
            close(fd);
        });
    }
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) {
        // Connections are accepted in the order they arrive, so fds[c] need not belong to reader
        // c. That does not matter, as every socket gets the same bytes. All are accepted before
        // the clock starts.
        fds.push_back(bench::AcceptNoDelay(listenFd));
    }
    const auto payloads = bench::Payloads(size);
    const int64_t start = NowNs();
    for (long i = 0; i < count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        // A message goes to every socket before the next one begins, so a client that is slow to
        // read can hold up the others.
        for (int fd : fds) {
            if (!bench::SendAll(fd, p.data(), size)) {
                bench::Fail("TCP fan-out broke");
            }
        }
    }
    for (auto& t : readers) {
        t.join();
    }
    for (int fd : fds) {
        close(fd);
    }
    close(listenFd);
    return *std::max_element(lastNs.begin(), lastNs.end()) - start;
}

}  // namespace

// ---- pipelined request/response and producer threads ---------------------

// depth requests outstanding from one DEALER to a ROUTER that echoes each;
// the time from the first request to the last answer.
int64_t ZmqPipelined(size_t size, int depth, long count) {
    ZmqContext server;
    ZmqContext client;
    void* router = ZmqSocket(server.ctx, ZMQ_ROUTER);
    void* dealer = ZmqSocket(client.ctx, ZMQ_DEALER);
    // No high-water mark: a ROUTER drops what it cannot queue, and the
    // deepest pipeline holds more than the default 1000 messages.
    const int unlimited = 0;
    for (void* s : {router, dealer}) {
        zmq_setsockopt(s, ZMQ_SNDHWM, &unlimited, sizeof unlimited);
        zmq_setsockopt(s, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
    }
    const std::string endpoint = ZmqBindLoopback(router);
    std::thread echo([&] {
        std::vector<char> id(256);
        std::vector<char> buf(size + 1);
        for (long i = 0; i < count; ++i) {
            // A ROUTER puts a frame with the sender's identity in front of each message, so one
            // request takes two receives. An identity is at most 255 bytes long and fits the
            // buffer.
            const int idLength = zmq_recv(router, id.data(), id.size(), 0);
            const int got = zmq_recv(router, buf.data(), buf.size(), 0);
            if (idLength <= 0 || got < 0) {
                bench::Fail("ZeroMQ ROUTER receive failed");
            }
            // Sent first and marked as having more to follow, the identity tells the ROUTER which
            // peer gets the answer. The ROUTER strips it, and the DEALER receives the payload
            // alone.
            zmq_send(router, id.data(), static_cast<size_t>(idLength), ZMQ_SNDMORE);
            zmq_send(router, buf.data(), static_cast<size_t>(got), 0);
        }
    });
    ZmqConnect(dealer, endpoint);
    const auto payloads = bench::Payloads(size);
    std::vector<char> buf(size + 1);
    const int64_t start = NowNs();
    long sent = 0;
    for (long answered = 0; answered < count;) {
        // Requests outstanding are sent minus answered. With a depth of 4 the first pass sends
        // four, and each answer then makes room for one more until count are sent. A DEALER allows
        // this, where a REQ would insist on an answer after each request.
        while (sent < count && sent - answered < depth) {
            const std::string& p = payloads[static_cast<size_t>(sent++) % payloads.size()];
            zmq_send(dealer, p.data(), p.size(), 0);
        }
        if (zmq_recv(dealer, buf.data(), buf.size(), 0) != static_cast<int>(size)) {
            bench::Fail("ZeroMQ answer of the wrong size");
        }
        ++answered;
    }
    // Read before the join and the closes, so that tearing down is not measured.
    const int64_t ns = NowNs() - start;
    echo.join();
    zmq_close(dealer);
    zmq_close(router);
    return ns;
}

// The same over a bare TCP connection whose far end echoes every byte; a
// writer keeps depth messages outstanding while a reader counts answers.
int64_t TcpPipelined(size_t size, int depth, long count) {
    int port = 0;
    const int listenFd = bench::ListenLoopback(&port);
    std::thread echo([&] {
        const int fd = bench::AcceptNoDelay(listenFd);
        std::vector<char> buf(1 << 16);
        // The echo works on bytes and ignores message boundaries: a chunk may hold several
        // messages or part of one. It ends by the byte total, not by the connection closing.
        for (size_t left = size * static_cast<size_t>(count); left > 0;) {
            const ssize_t got = recv(fd, buf.data(), std::min(buf.size(), left), 0);
            if (got <= 0 || !bench::SendAll(fd, buf.data(), static_cast<size_t>(got))) {
                bench::Fail("TCP echo broke");
            }
            left -= static_cast<size_t>(got);
        }
        close(fd);
    });
    const int fd = bench::ConnectLoopback(port);
    std::atomic<long> answered{0};
    const int64_t start = NowNs();
    // Reading on a thread of its own keeps the echoed bytes draining while this thread writes. If
    // one thread did both, full socket buffers could block the writer and the echo on each other.
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        size_t bytes = 0;
        for (size_t total = size * static_cast<size_t>(count); bytes < total;) {
            const ssize_t got = recv(fd, buf.data(), std::min(buf.size(), total - bytes), 0);
            if (got <= 0) {
                bench::Fail("TCP echo broke");
            }
            bytes += static_cast<size_t>(got);
            // The division rounds down, so an answer counts once it is whole: 250 bytes at a size
            // of 100 are 2 answers. One receive may complete several, so the counter can jump by
            // more than one.
            answered.store(static_cast<long>(bytes / size));
            answered.notify_one();
        }
    });
    const auto payloads = bench::Payloads(size);
    for (long i = 0; i < count; ++i) {
        // Message i may leave once fewer than depth are unanswered. With a depth of 4, messages 0
        // to 3 go at once and message 4 waits until one answer is in.
        for (long seen = answered.load(); i - seen >= depth; seen = answered.load()) {
            answered.wait(seen);
        }
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        if (!bench::SendAll(fd, p.data(), size)) {
            bench::Fail("TCP echo broke");
        }
    }
    // The reader ends with the last byte of the last answer, so this join marks the end of the
    // measured time.
    reader.join();
    const int64_t ns = NowNs() - start;
    echo.join();
    close(fd);
    close(listenFd);
    return ns;
}

// producers threads, each with a PUSH socket of its own, to one PULL.
int64_t ZmqProducers(size_t size, int producers, long count) {
    ZmqContext sender;
    ZmqContext receiver;
    void* pull = ZmqSocket(receiver.ctx, ZMQ_PULL);
    const std::string endpoint = ZmqBindLoopback(pull);
    std::vector<void*> pushes;
    for (int t = 0; t < producers; ++t) {
        // Each producer needs its own socket, because ZeroMQ sockets must not be shared between
        // threads. They are opened here, handed to the threads, and closed here after the joins.
        pushes.push_back(ZmqSocket(sender.ctx, ZMQ_PUSH));
        ZmqConnect(pushes.back(), endpoint);
        zmq_send(pushes.back(), "", 0, 0);  // the connection is up
    }
    std::vector<char> buf(size + 1);
    // Each producer has sent one empty message and nothing else, so the first messages received
    // are exactly these. Left in the queue, one would fail the size check of the timed loop.
    for (int t = 0; t < producers; ++t) {
        zmq_recv(pull, buf.data(), buf.size(), 0);
    }
    const auto payloads = bench::Payloads(size);
    const int64_t start = NowNs();
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
        threads.emplace_back([&, t] {
            // The shares meet without gap or overlap, even when count does not divide evenly. With
            // a count of 10 and 4 producers they are 0-1, 2-4, 5-6 and 7-9.
            for (long i = count * t / producers; i < count * (t + 1) / producers; ++i) {
                const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
                zmq_send(pushes[static_cast<size_t>(t)], p.data(), p.size(), 0);
            }
        });
    }
    // This thread is the single consumer. It must read while the producers run, because their
    // sockets block when the queues fill, so the joins come after the loop.
    for (long i = 0; i < count; ++i) {
        if (zmq_recv(pull, buf.data(), buf.size(), 0) != static_cast<int>(size)) {
            bench::Fail("ZeroMQ message of the wrong size");
        }
    }
    const int64_t ns = NowNs() - start;
    for (std::thread& t : threads) {
        t.join();
    }
    for (void* push : pushes) {
        zmq_close(push);
    }
    zmq_close(pull);
    return ns;
}

int main() {
    bench::KeepStdoutForResults();
    for (size_t size : bench::kRequestSizes) {
        const std::string scenario = bench::RequestScenario(size);
        fprintf(stderr, "peers: %s\n", scenario.c_str());
        bench::Samples zmq = ZmqRequestResponse(size);
        ReportLatency(scenario, kZmq, zmq, "REQ/REP tcp");
        bench::Samples floor = TcpPingPong(size, false);
        ReportLatency(scenario, kFloor, floor, "TCP ping-pong");
        bench::Samples handOff = TcpPingPong(size, true);
        ReportLatency(scenario, kHandOff, handOff, "TCP ping-pong: a reader thread hands each answer over");
    }
    for (size_t size : bench::kStreamSizes) {
        const std::string scenario = bench::StreamScenario(size);
        fprintf(stderr, "peers: %s\n", scenario.c_str());
        const long count = bench::StreamCount(size);
        ReportRate(scenario, kZmq, static_cast<double>(count), size, ZmqStream(size, count), "PUSH/PULL tcp");
        // A batch size of 0 sends each message by itself; the 65536 of the next run lets them
        // leave together.
        ReportRate(scenario, kFloor, static_cast<double>(count), size, TcpStream(size, count, 0),
                   "TCP stream: one send per message (design floor)");
        ReportRate(scenario, kPhysical, static_cast<double>(count), size, TcpStream(size, count, 65536),
                   "TCP stream: 64 KB per send (physical floor)");
    }
    {
        const std::string scenario = bench::FanOutScenario();
        fprintf(stderr, "peers: %s\n", scenario.c_str());
        const long count = bench::FanOutCount();
        // Counts deliveries rather than sends: 1000 messages to 16 clients are 16000. Both rates
        // of the fan-out rows thus cover all clients together.
        const double deliveries = static_cast<double>(count) * bench::kFanOutClients;
        ReportRate(scenario, kZmq, deliveries, bench::kFanOutSize, ZmqFanOut(bench::kFanOutSize, count),
                   "PUB/SUB tcp");
        ReportRate(scenario, kFloor, deliveries, bench::kFanOutSize, TcpFanOut(bench::kFanOutSize, count),
                   "16 TCP streams");
    }
    for (size_t size : bench::kPipelineSizes) {
        for (int depth : bench::kPipelineDepths) {
            const std::string scenario = bench::PipelineScenario(size, depth);
            fprintf(stderr, "peers: %s\n", scenario.c_str());
            const long count = bench::PipelineCount(depth);
            Report(scenario, "", kZmq, "msg/s",
                   static_cast<double>(count) / bench::Seconds(ZmqPipelined(size, depth, count)),
                   "DEALER/ROUTER tcp");
            Report(scenario, "", kFloor, "msg/s",
                   static_cast<double>(count) / bench::Seconds(TcpPipelined(size, depth, count)), "TCP echo");
        }
        for (int producers : bench::kProducerThreads) {
            const std::string scenario = bench::ProducersScenario(size, producers);
            fprintf(stderr, "peers: %s\n", scenario.c_str());
            // The total for all producers together, so each sends a smaller share as their number
            // grows.
            const long count = bench::ProducerCount(size);
            ReportRate(scenario, kZmq, static_cast<double>(count), size, ZmqProducers(size, producers, count),
                       "T PUSH -> 1 PULL tcp");
        }
    }
    return 0;
}
