package mirelapijni.tests;

import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_ASCII;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_BINARY;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_CHAIN_BROKEN;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_CHAIN_CONTINUE;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_CHAIN_END;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_FAILED;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_OK;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_STATUS_CRASH;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_STATUS_DOWN;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_STATUS_UP;
import static mirelapijni.tests.Support.check;
import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelReply;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** The library's callbacks as the Java listener receives them. */
public final class CallbacksTest {
    public static void main(String[] args) {
        Support.run(args, Map.of(
                "data", CallbacksTest::data,
                "peerKilled", CallbacksTest::peerKilled,
                "missingMethod", CallbacksTest::missingMethod,
                "throwingCallback", CallbacksTest::throwingCallback,
                "failedSendOnJavaThread", CallbacksTest::failedSendOnJavaThread));
    }

    static int ok(JMirelReply reply, String what) {
        equal(MIRELAPI_OK, reply.reply, what);
        return reply.value;
    }

    // Answers, subscription data as a String and as a byte[], and an inquiry chain.
    static void data() throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            equal(List.of(MIRELAPI_STATUS_UP, 42, "XMKT", "MEMBER", Client.CONNECTION_TAG),
                    listener.first("onServiceOperationalStatus").args, "the service status");
            final int sid = ok(JMirelApi.subscribe(client.api, "Quotes", "k", 21), "subscribe");
            check(listener.waitFor("onSubscribeData", 2), "both items arrive");
            // The peer's answer carries no data: null.
            equal(Arrays.asList(sid, MIRELAPI_OK, MIRELAPI_ASCII, null, 1, "", "Request solved", 21),
                    listener.first("onSubscribeResponse").args, "the subscribe response");
            final List<Recorder.Event> items = listener.all("onSubscribeData");
            equal(List.of(sid, "Quotes", MIRELAPI_ASCII, "abc", 21), items.get(0).args, "the text item");
            equal(List.of(sid, "Quotes", MIRELAPI_BINARY, new byte[] {1, 2, 3}, 21), items.get(1).args,
                    "the binary item");

            final int id = ok(JMirelApi.inquire(client.api, "Chain", "q", 22), "inquire");
            check(listener.waitFor("onInquireData", 2), "the chain arrives");
            final List<Recorder.Event> chain = listener.all("onInquireData");
            equal(List.of(id, "Chain", MIRELAPI_ASCII, "one", MIRELAPI_CHAIN_CONTINUE, 22), chain.get(0).args,
                    "the first link");
            equal(List.of(id, "Chain", MIRELAPI_ASCII, "two", MIRELAPI_CHAIN_END, 22), chain.get(1).args,
                    "the last link");

            final int tid = ok(JMirelApi.createTransaction(client.api, 23), "createTransaction");
            equal(MIRELAPI_OK, JMirelApi.submit(client.api, tid, "Order", "x"), "submit");
            equal(List.of(tid, MIRELAPI_OK, MIRELAPI_ASCII, "done", 7, "MRC", "spec", 23),
                    listener.first("onSubmitResponse").args, "the submit response");
        }
    }

    // The peer killed: the transaction CRASH, then the connection DOWN on a thread Java did not start, and
    // the open inquiry an empty item with CHAIN_BROKEN; afterwards the JVM has as many threads as before.
    static void peerKilled() throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        final Set<Thread> before = Support.userThreads();
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            final int tid = ok(JMirelApi.createTransaction(client.api, 31), "createTransaction");
            final int id = ok(JMirelApi.inquire(client.api, "Hold", "q", 32), "inquire");
            listener.first("onInquireResponse");
            peer.kill();
            final Recorder.Event down = listener.connection(MIRELAPI_STATUS_DOWN);
            equal(List.of(MIRELAPI_STATUS_DOWN, Client.CONNECTION_TAG), down.args, "the connection status");
            check(!before.contains(down.thread), "DOWN arrives on a thread Java did not start: " + down.thread);
            final List<Recorder.Event> events = listener.all();
            final Recorder.Event crash = listener.first("onTransactionStatus");
            equal(List.of(tid, MIRELAPI_STATUS_CRASH, 31), crash.args, "the transaction status");
            check(events.indexOf(crash) < events.indexOf(down), "CRASH comes before DOWN: " + events);
            equal(List.of(id, "", MIRELAPI_ASCII, "", MIRELAPI_CHAIN_BROKEN, 32),
                    listener.first("onInquireData").args, "the broken inquiry");
            check(Support.waitUntil(() -> Support.userThreads().equals(before)),
                    "every attached thread is detached again: " + Support.userThreads() + " against " + before);
        }
    }

    // A listener of its own class without onServiceOperationalStatus.
    public static final class WithoutServiceStatus {
        final List<String> calls = new ArrayList<>();

        synchronized List<String> calls() {
            return new ArrayList<>(calls);
        }

        public synchronized void onConnectionStatus(int status, int tag) {
            calls.add("onConnectionStatus " + status);
        }

        public synchronized void onSubscribeData(int SID, String className, int dataType, Object data, int tag) {
            calls.add("onSubscribeData " + Support.show(data));
        }
    }

    static void missingMethod() throws Exception {
        Support.useLibraryFolder();
        final WithoutServiceStatus listener = new WithoutServiceStatus();
        try (Peer peer = new Peer(); Client client = new Client(listener)) {
            client.connect(peer);
            check(Support.waitUntil(() -> listener.calls().size() >= 1), "the connection comes up");
            ok(JMirelApi.subscribe(client.api, "Quotes", "k", 1), "subscribe");
            check(Support.waitUntil(() -> listener.calls().size() >= 3), "the items arrive: " + listener.calls());
            equal(List.of("onConnectionStatus " + MIRELAPI_STATUS_UP, "onSubscribeData abc", "onSubscribeData [1, 2, 3]"),
                    listener.calls(), "the callbacks the listener has");
        }
    }

    // Every callback throws; the next ones still arrive.
    static void throwingCallback() throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        listener.hook = e -> {
            throw new IllegalStateException("thrown by the listener");
        };
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            ok(JMirelApi.subscribe(client.api, "Quotes", "k", 1), "subscribe");
            check(listener.waitFor("onSubscribeData", 2), "the item after a throwing callback arrives");
            ok(JMirelApi.inquire(client.api, "Chain", "q", 2), "inquire");
            check(listener.waitFor("onInquireData", 2), "later callbacks arrive");
        }
    }

    // With the peer stopped, a send of this thread fails (the send time-out is shorter than the
    // keep-alive period here): the lost-connection report runs on this Java thread, which stays attached.
    static void failedSendOnJavaThread() throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            final int tid = ok(JMirelApi.createTransaction(client.api, 41), "createTransaction");
            peer.signal("STOP");
            final byte[] block = new byte[1 << 20];
            int sent = 0;
            while (JMirelApi.submitEx(client.api, tid, "Flood", MIRELAPI_BINARY, block, block.length) == MIRELAPI_OK) {
                check(++sent < 10000, "a send fails at last");
            }
            final Recorder.Event crash = listener.first("onTransactionStatus");
            equal(List.of(tid, MIRELAPI_STATUS_CRASH, 41), crash.args, "the transaction status");
            equal(Thread.currentThread(), crash.thread, "the report runs on the thread whose send failed");
            equal(Thread.currentThread(), listener.connection(MIRELAPI_STATUS_DOWN).thread, "DOWN on that thread too");
            // Still attached: this thread goes on calling natives and running Java code.
            equal(MIRELAPI_FAILED, JMirelApi.submit(client.api, tid, "After", "x"), "a submit after the loss");
            check(Thread.currentThread().isAlive() && !Thread.currentThread().isDaemon(), "the thread is still Java's");
        }
    }
}
