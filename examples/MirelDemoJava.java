import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelListener;
import com.ostra.mirel.api.JMirelReply;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A Java client of mirel_demo_listener through the Java bridge: it loads the
 * messaging library from the folder given, connects to 127.0.0.1:port,
 * subscribes to "Demo.Quotes", prints what arrives, and after three updates
 * unsubscribes, disconnects and tears down.
 *
 *     java -Djava.library.path=<folder of libMirelApiJNI.so> -cp mirelapi.jar:mirel-demo-java.jar \
 *         MirelDemoJava <folder of libMirelApi.so> <port>
 *
 * Exit status 0 when the updates arrived within 10 s.
 */
public final class MirelDemoJava implements JMirelListener {
    private final CountDownLatch up = new CountDownLatch(1);
    private final CountDownLatch updates = new CountDownLatch(3);

    private static void print(String text) {
        synchronized (System.out) {
            System.out.println("[java]     " + text);
        }
    }

    private static String text(Object data) {
        return data instanceof byte[] ? ((byte[]) data).length + " bytes" : String.valueOf(data);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: MirelDemoJava <folder of libMirelApi.so> <port>");
            System.exit(2);
        }
        System.loadLibrary("MirelApiJNI");
        JMirelApi.setDllPath(new String[] {args[0]});
        final String version = JMirelApi.getVersion();
        if (version == null) {
            System.err.println("cannot load the messaging library from " + args[0]);
            System.exit(1);
        }
        print("library " + version);
        System.exit(new MirelDemoJava().run(Integer.parseInt(args[1])) ? 0 : 1);
    }

    private boolean run(int port) throws Exception {
        final JMirelReply pool = JMirelApi.createThreadPool(1);
        if (pool.reply != JMirelConstants.MIRELAPI_OK) {
            print("cannot create the thread pool");
            return false;
        }
        final int api = JMirelApi.createApi(pool.value, this);
        boolean served = false;
        if (JMirelApi.connectService(api, "127.0.0.1", port, 1) == JMirelConstants.MIRELAPI_OK
                && up.await(10, TimeUnit.SECONDS)) {
            final JMirelReply sid = JMirelApi.subscribe(api, "Demo.Quotes", "ACME", 2);
            print("subscribe SID " + sid.value + (sid.reply == JMirelConstants.MIRELAPI_OK ? "" : " refused"));
            served = sid.reply == JMirelConstants.MIRELAPI_OK && updates.await(10, TimeUnit.SECONDS);
            JMirelApi.unsubscribe(api, sid.value);
        }
        JMirelApi.disconnect(api);
        JMirelApi.destroyApi(api);
        JMirelApi.destroyThreadPool(pool.value);
        print(served ? "done" : "the updates did not arrive");
        return served;
    }

    // Callbacks: on the library's threads.
    @Override
    public void onConnectionStatus(int status, int tag) {
        print("connection " + (status == JMirelConstants.MIRELAPI_STATUS_UP ? "up" : "down"));
        if (status == JMirelConstants.MIRELAPI_STATUS_UP) {
            up.countDown();
        }
    }

    @Override
    public void onServiceOperationalStatus(int status, int appID, String market, String member, int tag) {
        print("service " + appID + " " + market + " " + member + " status " + status);
    }

    @Override
    public void onGatewayContextStatus(int status, int tag) {}

    @Override
    public void onSubmitResponse(int TID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {}

    @Override
    public void onSubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {
        print("subscribe answer SID " + SID + " reply " + reply + " " + spec);
    }

    @Override
    public void onSubscribeData(int SID, String className, int dataType, Object data, int tag) {
        print("data SID " + SID + " " + className + ": " + text(data));
        updates.countDown();
    }

    @Override
    public void onUnsubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {
        print("unsubscribed SID " + SID);
    }

    @Override
    public void onInquireResponse(int ID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {}

    @Override
    public void onInquireData(int ID, String className, int dataType, Object data, int chain, int tag) {}

    @Override
    public void onSubscriptionStatus(int SID, int status, int tag) {
        print("subscription SID " + SID + " status " + status);
    }

    @Override
    public void onTransactionStatus(int TID, int status, int tag) {}

    @Override
    public void onServiceConnectionStatus(int status, int tag) {}
}
