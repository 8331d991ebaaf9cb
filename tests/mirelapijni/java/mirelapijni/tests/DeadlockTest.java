package mirelapijni.tests;

import static com.ostra.mirel.api.JMirelConstants.MIRELAPI_STATUS_DOWN;
import static mirelapijni.tests.Support.check;
import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A listener that calls natives from its DOWN callback while another Java thread submits in a loop, and
 * the peer drops the connection: everything completes (the runner's watchdog reports a hang). "killed"
 * kills the peer; "stalled" stops it, so that a send times out and reports the loss with the
 * connection's send lock held while another submitter waits for that lock.
 */
public final class DeadlockTest {
    public static void main(String[] args) {
        Support.run(args, Map.of("killed", () -> drop(true, false), "stalled", () -> drop(false, false),
                "silent", () -> drop(false, true)));
    }

    static void drop(boolean kill, boolean paced) throws Exception {
        Support.useLibraryFolder();
        final Recorder listener = new Recorder();
        final AtomicInteger apiId = new AtomicInteger(-1);
        final AtomicInteger callsFromDown = new AtomicInteger();
        listener.hook = e -> {
            if (e.kind.equals("onConnectionStatus") && e.arg(0).equals(MIRELAPI_STATUS_DOWN)) {
                // The ordinary reaction to a lost connection, after a moment in which the
                // submitter comes to wait for the connection's send lock: clean up and look around.
                try {
                    Thread.sleep(50);
                } catch (InterruptedException ignored) {
                    Thread.currentThread().interrupt();
                }
                JMirelApi.createTransaction(apiId.get(), 1);
                JMirelApi.submit(apiId.get(), 1, "FromDown", "x");
                JMirelApi.getVersion();
                callsFromDown.incrementAndGet();
            }
        };
        try (Peer peer = new Peer(); Client client = Client.connected(listener, peer)) {
            apiId.set(client.api);
            final int tid = JMirelApi.createTransaction(client.api, 2).value;
            final AtomicBoolean stop = new AtomicBoolean();
            final AtomicInteger submits = new AtomicInteger();
            // Killed: one submitter of small paced submits. Stalled: two submitters of large blocks, so that
            // one waits for the connection's send lock while the other's send times out and reports the
            // loss on its own thread with that lock held.
            final int senders = kill || paced ? 1 : 2;
            final byte[] block = new byte[kill || paced ? 100 : 256 << 10];
            final List<Thread> submitters = new ArrayList<>();
            for (int i = 0; i < senders; ++i) {
                submitters.add(new Thread(() -> {
                    while (!stop.get()) {
                        JMirelApi.submitEx(client.api, tid, "Loop", 1, block, block.length);
                        submits.incrementAndGet();
                        try {
                            Thread.sleep(kill || paced ? 1 : 0);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }, "submitter-" + i));
            }
            submitters.forEach(Thread::start);
            check(Support.waitUntil(() -> submits.get() > 10), "the submitters run");
            if (kill) {
                peer.kill();
            } else {
                peer.signal("STOP");
            }
            listener.connection(MIRELAPI_STATUS_DOWN);
            check(Support.waitUntil(() -> callsFromDown.get() == 1), "the natives called from DOWN return");
            final int afterDown = submits.get();
            check(Support.waitUntil(() -> submits.get() > afterDown + 10), "the submitter goes on after DOWN");
            stop.set(true);
            for (Thread submitter : submitters) {
                submitter.join();
            }
            equal(1L, listener.all("onConnectionStatus").stream().filter(e -> e.arg(0).equals(MIRELAPI_STATUS_DOWN))
                    .count(), "one DOWN");
        }
    }
}
