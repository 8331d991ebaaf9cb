import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelReply;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The Java side of mirel_jni_bench, which starts it against its own listener
 * and prints its rows beside the C++ figures: submit calls per second from
 * 1, 2, 4 and 8 Java threads on one and on four API objects, and
 * onSubscribeData callbacks per second for a burst of 100-byte items.
 *
 *     JniBench <folder of libMirelApi.so> <port> <submits per run> <items in the burst>
 */
public final class JniBench {
    private static final int[] THREAD_COUNTS = {1, 2, 4, 8};
    private static final int[] API_COUNTS = {1, 4};
    private static final String TEXT = "s".repeat(99); // 100 bytes with its NUL

    /**
     * Counts the connection and the data items, timing the first and the last. The bridge looks each
     * callback up by name, so the listener has only the two it wants.
     */
    public static final class Counter {
        final CountDownLatch up = new CountDownLatch(1);
        final AtomicLong items = new AtomicLong();
        volatile long firstNs;
        volatile long lastNs;

        public void onConnectionStatus(int status, int tag) {
            if (status == JMirelConstants.MIRELAPI_STATUS_UP) {
                up.countDown();
            }
        }

        public void onSubscribeData(int SID, String className, int dataType, Object data, int tag) {
            final long now = System.nanoTime();
            if (items.getAndIncrement() == 0) {
                firstNs = now;
            }
            lastNs = now;
        }
    }

    static String submitScenario(int threads, int apis) {
        return "Java submit " + threads + (threads == 1 ? " thread on " : " threads on ") + apis
                + (apis == 1 ? " api" : " apis");
    }

    static void report(String scenario, double value) {
        System.out.printf("%s,JNI,project,msg/s,%.6g,%n", scenario, value);
        System.out.flush();
    }

    static int[] connect(int pool, int port, int count, Counter[] counters) throws Exception {
        final int[] apis = new int[count];
        for (int i = 0; i < count; ++i) {
            counters[i] = new Counter();
            apis[i] = JMirelApi.createApi(pool, counters[i]);
            JMirelApi.connectService(apis[i], "127.0.0.1", port, i);
            if (!counters[i].up.await(20, TimeUnit.SECONDS)) {
                throw new IllegalStateException("the Java client does not connect");
            }
        }
        return apis;
    }

    static void destroy(int[] apis) {
        for (int api : apis) {
            JMirelApi.disconnect(api);
            JMirelApi.destroyApi(api);
        }
    }

    static double submitRate(int[] apis, int threads, long calls) throws Exception {
        final long each = calls / threads;
        final CyclicBarrier start = new CyclicBarrier(threads + 1);
        final List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            final int api = apis[t % apis.length];
            final int tag = t;
            final Thread worker = new Thread(() -> {
                try {
                    final int tid = JMirelApi.createTransaction(api, tag).value;
                    start.await();
                    for (long i = 0; i < each; ++i) {
                        JMirelApi.submit(api, tid, "Bench", TEXT);
                    }
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            workers.add(worker);
            worker.start();
        }
        start.await();
        final long begin = System.nanoTime();
        for (Thread worker : workers) {
            worker.join();
        }
        return each * threads / ((System.nanoTime() - begin) / 1e9);
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("MirelApiJNI");
        JMirelApi.setDllPath(new String[] {args[0]});
        final int port = Integer.parseInt(args[1]);
        final long submits = Long.parseLong(args[2]);
        final long burst = Long.parseLong(args[3]);
        final JMirelReply pool = JMirelApi.createThreadPool(4);
        if (pool.reply != JMirelConstants.MIRELAPI_OK) {
            throw new IllegalStateException("cannot load the library or create the pool");
        }
        for (int count : API_COUNTS) {
            final int[] apis = connect(pool.value, port, count, new Counter[count]);
            submitRate(apis, 1, submits / 10); // warm-up, the JIT included
            for (int threads : THREAD_COUNTS) {
                System.err.println("Java submit, " + threads + " threads on " + count + " api objects");
                report(submitScenario(threads, count), submitRate(apis, threads, submits));
            }
            destroy(apis);
        }

        System.err.println("Java onSubscribeData");
        final Counter[] counters = new Counter[1];
        final int[] apis = connect(pool.value, port, 1, counters);
        JMirelApi.subscribe(apis[0], "Flood", "x", 0);
        final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
        while (counters[0].items.get() < burst && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        final Counter c = counters[0];
        report("Java onSubscribeData 100 B",
                c.items.get() >= burst ? (burst - 1) / ((c.lastNs - c.firstNs) / 1e9) : Double.NaN);
        destroy(apis);
        JMirelApi.destroyThreadPool(pool.value);
    }
}
