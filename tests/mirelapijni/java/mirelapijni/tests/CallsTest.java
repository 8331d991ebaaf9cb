package mirelapijni.tests;

import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_ASCII;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_BINARY;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_FAILED;
import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_OK;
import static mirelapijni.tests.Support.check;
import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelReply;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.function.IntSupplier;

/** The natives' arguments as the peer receives them, and the failure forms of refused arguments. */
public final class CallsTest {
    public static void main(String[] args) {
        Support.run(args, Map.of("table", CallsTest::table, "settings", CallsTest::settings));
    }

    // One call: its reply and the line the peer reports for it (null: nothing is sent).
    record Row(String what, IntSupplier call, int reply, String peerLine) {}

    static int replyOf(JMirelReply r) {
        if (r.reply != MIRELAPI_OK) {
            equal(0, r.value, "a failed call's value");
        }
        return r.reply;
    }

    static void table() throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            final int api = client.api;
            final JMirelReply transaction = JMirelApi.createTransaction(api, 5);
            equal(MIRELAPI_OK, transaction.reply, "createTransaction");
            final int tid = transaction.value;
            final byte[] five = {1, 2, 3, 4, 5};
            final Row[] rows = {
                new Row("submit text", () -> JMirelApi.submit(api, tid, "Cls", "abc"), MIRELAPI_OK,
                        "SUBMIT " + tid + " Cls 0 4 61626300"),
                new Row("submitEx binary size 3", () -> JMirelApi.submitEx(api, tid, "Cls", MIRELAPI_BINARY, five, 3),
                        MIRELAPI_OK, "SUBMIT " + tid + " Cls 1 3 010203"),
                new Row("submitEx ascii", () -> JMirelApi.submitEx(api, tid, "Cls", MIRELAPI_ASCII, five, 2),
                        MIRELAPI_OK, "SUBMIT " + tid + " Cls 0 2 0102"),
                new Row("submit null class", () -> JMirelApi.submit(api, tid, null, "abc"), MIRELAPI_FAILED, null),
                new Row("submit null data", () -> JMirelApi.submit(api, tid, "Cls", null), MIRELAPI_FAILED, null),
                new Row("submitEx null array with a size",
                        () -> JMirelApi.submitEx(api, tid, "Cls", MIRELAPI_BINARY, null, 3), MIRELAPI_FAILED, null),
                new Row("submitEx size beyond the array",
                        () -> JMirelApi.submitEx(api, tid, "Cls", MIRELAPI_BINARY, five, 6), MIRELAPI_FAILED, null),
                new Row("submitEx negative size",
                        () -> JMirelApi.submitEx(api, tid, "Cls", MIRELAPI_BINARY, five, -1), MIRELAPI_FAILED, null),
                new Row("subscribe null class", () -> replyOf(JMirelApi.subscribe(api, null, "k", 1)),
                        MIRELAPI_FAILED, null),
                new Row("subscribeEx size beyond the array",
                        () -> replyOf(JMirelApi.subscribeEx(api, "Cls", MIRELAPI_BINARY, five, 9, 1)), MIRELAPI_FAILED,
                        null),
                new Row("inquireEx negative size",
                        () -> replyOf(JMirelApi.inquireEx(api, "Cls", MIRELAPI_BINARY, five, -3, 1)), MIRELAPI_FAILED,
                        null),
                new Row("inquire null data", () -> replyOf(JMirelApi.inquire(api, "Cls", null, 1)), MIRELAPI_FAILED,
                        null),
                new Row("subscribeBus null group", () -> replyOf(JMirelApi.subscribeBus(api, null, "Cls", "k", 0, 1)),
                        MIRELAPI_FAILED, null),
                new Row("subscribeBusExBinary null array with a size",
                        () -> replyOf(JMirelApi.subscribeBusExBinary(api, "G", "Cls", MIRELAPI_BINARY, null, 1, 1)),
                        MIRELAPI_FAILED, null),
                new Row("connectService null address", () -> JMirelApi.connectService(api, null, peer.port, 1),
                        MIRELAPI_FAILED, null),
                new Row("submit on an unknown id", () -> JMirelApi.submit(api + 100, tid, "Cls", "abc"),
                        MIRELAPI_FAILED, null),
                new Row("subscribe text", () -> replyOf(JMirelApi.subscribe(api, "Quotes", "k1", 3)), MIRELAPI_OK,
                        "SUBSCRIBE * Quotes 0 3 6b3100"),
                new Row("subscribeEx binary", () -> replyOf(JMirelApi.subscribeEx(api, "Quotes", MIRELAPI_BINARY,
                        five, 1, 3)), MIRELAPI_OK, "SUBSCRIBE * Quotes 1 1 01"),
                new Row("inquire text", () -> replyOf(JMirelApi.inquire(api, "Chain", "q", 4)), MIRELAPI_OK,
                        "INQUIRE * Chain 0 2 7100"),
                new Row("inquireEx binary", () -> replyOf(JMirelApi.inquireEx(api, "Chain", MIRELAPI_BINARY, five, 5,
                        4)), MIRELAPI_OK, "INQUIRE * Chain 1 5 0102030405"),
                // The marker: every row before it has reached the peer when this one has.
                new Row("submit marker", () -> JMirelApi.submit(api, tid, "End", ""), MIRELAPI_OK,
                        "SUBMIT " + tid + " End 0 1 00"),
            };
            final List<String> expected = new ArrayList<>();
            for (Row row : rows) {
                equal(row.reply, row.call.getAsInt(), row.what);
                if (row.peerLine != null) {
                    expected.add(row.peerLine);
                }
            }
            check(peer.waitLine("SUBMIT " + tid + " End") != null, "the marker reaches the peer");
            final List<String> received = new ArrayList<>();
            for (String line : peer.lines("")) {
                if (line.startsWith("SUBMIT") || line.startsWith("SUBSCRIBE") || line.startsWith("INQUIRE")) {
                    // Identifiers the library chose are compared as "*".
                    received.add(line.startsWith("SUBMIT") ? line : line.replaceFirst("^(\\w+) \\d+", "$1 *"));
                }
            }
            equal(expected, received, "what the peer received, in order");
        }
    }

    // setTraceListener answers 0; a trace level that is none of the five sets the native level 4,
    // which the library accepts (it refuses any level outside 0 to 4). connectGateway carries its texts.
    static void settings() throws Exception {
        Support.useLibraryFolder();
        equal(0, JMirelApi.setTraceListener(new Object()), "setTraceListener");
        equal(MIRELAPI_OK, JMirelApi.setTraceLevel(12345), "setTraceLevel of an unknown level");
        equal(MIRELAPI_OK, JMirelApi.setTraceLevel(-7), "setTraceLevel of a negative level");
        equal(MIRELAPI_OK, JMirelApi.setTraceLevel(JMirelConstants.MIRELAPI_TRACE_OFF), "setTraceLevel OFF");
        final Recorder listener = new Recorder();
        try (Peer peer = new Peer(); Client client = new Client(listener)) {
            equal(MIRELAPI_OK, JMirelApi.connectGateway(client.api, "127.0.0.1", peer.port, "ctx", "user", "secret", 2),
                    "connectGateway");
            check(peer.waitLine("CONTEXT") != null, "the activation request reaches the peer");
            equal("CONTEXT ctx user 6", peer.waitLine("CONTEXT"), "context, user and the password's length");
            equal(MIRELAPI_FAILED, JMirelApi.connectGateway(client.api, "127.0.0.1", peer.port, "ctx", "user", null, 2),
                    "connectGateway with a null password");
        }
    }
}
