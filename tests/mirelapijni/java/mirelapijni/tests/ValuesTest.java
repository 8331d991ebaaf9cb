package mirelapijni.tests;

import static mirelapijni.tests.Support.check;
import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelReply;
import java.util.List;
import java.util.Map;

/**
 * Run with a JMirelConstants whose values differ from the native codes (OK 101, FAILED 100, statuses
 * 200 to 204, chains 300 to 303, trace levels 400 to 404, ASCII 500, BINARY 501): the natives and the
 * callbacks carry the Java values, and the Java data types reach the peer as the native ones. The values
 * are written out here, as this program is compiled against the ordinary constants.
 */
public final class ValuesTest {
    static final int OK = 101;
    static final int FAILED = 100;
    static final int CRASH = 200;
    static final int DOWN = 201;
    static final int UP = 204;
    static final int CONTINUE = 303;
    static final int END = 302;
    static final int ASCII = 500;
    static final int BINARY = 501;

    public static void main(String[] args) {
        Support.run(args, Map.of("javaValues", ValuesTest::javaValues));
    }

    static void javaValues() throws Exception {
        Support.useLibraryFolder();
        equal(OK, JMirelApi.setTraceLevel(403), "setTraceLevel of the Java DEBUG level");
        equal(OK, JMirelApi.setTraceLevel(3), "setTraceLevel of a value that is no Java level (native 4)");
        final JMirelReply pool = JMirelApi.createThreadPool(1);
        equal(OK, pool.reply, "createThreadPool");
        equal(FAILED, JMirelApi.createThreadPool(0).reply, "createThreadPool of size 0");
        final Recorder listener = new Recorder();
        try (Peer peer = new Peer()) {
            final int api = JMirelApi.createApi(pool.value, listener);
            equal(OK, JMirelApi.connectService(api, "127.0.0.1", peer.port, 1), "connectService");
            listener.connection(UP);
            equal(UP, listener.first("onServiceOperationalStatus").arg(0), "the service status");

            final JMirelReply transaction = JMirelApi.createTransaction(api, 2);
            equal(OK, transaction.reply, "createTransaction");
            final int tid = transaction.value;
            final byte[] bytes = {9, 8, 7};
            equal(OK, JMirelApi.submitEx(api, tid, "Cls", ASCII, bytes, 1), "submitEx with the Java ASCII");
            equal(OK, JMirelApi.submitEx(api, tid, "Cls", BINARY, bytes, 2), "submitEx with the Java BINARY");
            equal(OK, JMirelApi.submitEx(api, tid, "Cls", 0, bytes, 3), "submitEx with the native ASCII code");
            check(peer.waitLines("SUBMIT", 3), "the submits arrive");
            equal(List.of("SUBMIT " + tid + " Cls 0 1 09", "SUBMIT " + tid + " Cls 1 2 0908",
                    "SUBMIT " + tid + " Cls 1 3 090807"), peer.lines("SUBMIT"), "the native data types");
            equal(OK, listener.first("onSubmitResponse").arg(1), "the submit response's reply");
            equal(ASCII, listener.first("onSubmitResponse").arg(2), "the submit response's data type");
            equal(FAILED, JMirelApi.submit(api + 1, tid, "Cls", "x"), "a call on an unknown id");
            equal(FAILED, JMirelApi.subscribe(api, null, "x", 1).reply, "a refused conversion");

            equal(OK, JMirelApi.subscribe(api, "Quotes", "k", 3).reply, "subscribe");
            check(listener.waitFor("onSubscribeData", 2), "the items arrive");
            equal(ASCII, listener.all("onSubscribeData").get(0).arg(2), "the text item's data type");
            equal(BINARY, listener.all("onSubscribeData").get(1).arg(2), "the binary item's data type");
            equal(OK, JMirelApi.inquire(api, "Chain", "q", 4).reply, "inquire");
            check(listener.waitFor("onInquireData", 2), "the chain arrives");
            equal(CONTINUE, listener.all("onInquireData").get(0).arg(4), "CONTINUE");
            equal(END, listener.all("onInquireData").get(1).arg(4), "END");

            peer.kill();
            listener.connection(DOWN);
            equal(List.of(tid, CRASH, 2), listener.first("onTransactionStatus").args, "CRASH");
            equal(OK, JMirelApi.destroyApi(api), "destroyApi");
            equal(FAILED, JMirelApi.destroyApi(api), "destroyApi again");
        }
        equal(OK, JMirelApi.destroyThreadPool(pool.value), "destroyThreadPool");
    }
}
