package mirelapijni.tests;

import com.ostra.mirel.api.JMirelListener;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Collectors;

/** A listener that records every callback with its arguments and the thread it came on. */
class Recorder implements JMirelListener {
    static final class Event {
        final String kind;
        final List<Object> args;
        final Thread thread;

        Event(String kind, Object... args) {
            this.kind = kind;
            this.args = Arrays.asList(args);
            this.thread = Thread.currentThread();
        }

        Object arg(int i) {
            return args.get(i);
        }

        @Override
        public String toString() {
            return kind + args.stream().map(Support::show).collect(Collectors.toList()) + " on " + thread.getName();
        }
    }

    private final List<Event> events = new ArrayList<>();
    /** Runs on the library's thread after each event is recorded. */
    volatile Consumer<Event> hook = e -> {};

    List<Event> all(String kind) {
        synchronized (events) {
            return events.stream().filter(e -> kind == null || e.kind.equals(kind)).collect(Collectors.toList());
        }
    }

    List<Event> all() {
        return all(null);
    }

    boolean waitFor(String kind, int count) throws InterruptedException {
        return Support.waitUntil(() -> all(kind).size() >= count);
    }

    Event first(String kind) throws InterruptedException {
        Support.check(waitFor(kind, 1), "a callback " + kind + " arrives; got " + all());
        return all(kind).get(0);
    }

    /** Waits for the connection status; the first one of that status. */
    Event connection(int status) throws InterruptedException {
        Support.check(Support.waitUntil(() -> all("onConnectionStatus").stream().anyMatch(e -> e.arg(0).equals(status))),
                "onConnectionStatus " + status + " arrives; got " + all());
        return all("onConnectionStatus").stream().filter(e -> e.arg(0).equals(status)).findFirst().get();
    }

    protected void add(Event e) {
        synchronized (events) {
            events.add(e);
        }
        hook.accept(e);
    }

    @Override
    public void onConnectionStatus(int status, int tag) {
        add(new Event("onConnectionStatus", status, tag));
    }

    @Override
    public void onServiceOperationalStatus(int status, int appID, String market, String member, int tag) {
        add(new Event("onServiceOperationalStatus", status, appID, market, member, tag));
    }

    @Override
    public void onGatewayContextStatus(int status, int tag) {
        add(new Event("onGatewayContextStatus", status, tag));
    }

    @Override
    public void onSubmitResponse(int TID, int reply, int dataType, Object data, int replyCode, String marketReplyCode,
            String spec, int tag) {
        add(new Event("onSubmitResponse", TID, reply, dataType, data, replyCode, marketReplyCode, spec, tag));
    }

    @Override
    public void onSubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {
        add(new Event("onSubscribeResponse", SID, reply, dataType, data, replyCode, marketReplyCode, spec, tag));
    }

    @Override
    public void onSubscribeData(int SID, String className, int dataType, Object data, int tag) {
        add(new Event("onSubscribeData", SID, className, dataType, data, tag));
    }

    @Override
    public void onUnsubscribeResponse(int SID, int reply, int dataType, Object data, int replyCode,
            String marketReplyCode, String spec, int tag) {
        add(new Event("onUnsubscribeResponse", SID, reply, dataType, data, replyCode, marketReplyCode, spec, tag));
    }

    @Override
    public void onInquireResponse(int ID, int reply, int dataType, Object data, int replyCode, String marketReplyCode,
            String spec, int tag) {
        add(new Event("onInquireResponse", ID, reply, dataType, data, replyCode, marketReplyCode, spec, tag));
    }

    @Override
    public void onInquireData(int ID, String className, int dataType, Object data, int chain, int tag) {
        add(new Event("onInquireData", ID, className, dataType, data, chain, tag));
    }

    @Override
    public void onSubscriptionStatus(int SID, int status, int tag) {
        add(new Event("onSubscriptionStatus", SID, status, tag));
    }

    @Override
    public void onTransactionStatus(int TID, int status, int tag) {
        add(new Event("onTransactionStatus", TID, status, tag));
    }

    @Override
    public void onServiceConnectionStatus(int status, int tag) {
        add(new Event("onServiceConnectionStatus", status, tag));
    }
}
