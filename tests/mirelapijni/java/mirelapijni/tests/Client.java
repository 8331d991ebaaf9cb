package mirelapijni.tests;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelReply;

/** A thread pool and one API object of the bridge, connected to a peer; torn down in reverse. */
final class Client implements AutoCloseable {
    static final int CONNECTION_TAG = 11;

    final int pool;
    final int api;

    Client(Object listener) throws Exception {
        final JMirelReply created = JMirelApi.createThreadPool(1);
        Support.equal(JMirelConstants.MIRELAPI_OK, created.reply, "createThreadPool");
        pool = created.value;
        api = JMirelApi.createApi(pool, listener);
    }

    /** Connects to the peer and waits for the connection to come up. */
    static Client connected(Recorder listener, Peer peer) throws Exception {
        final Client client = new Client(listener);
        client.connect(peer);
        listener.connection(JMirelConstants.MIRELAPI_STATUS_UP);
        return client;
    }

    void connect(Peer peer) {
        Support.equal(JMirelConstants.MIRELAPI_OK, JMirelApi.connectService(api, "127.0.0.1", peer.port, CONNECTION_TAG),
                "connectService");
    }

    @Override
    public void close() {
        JMirelApi.disconnect(api);
        Support.equal(JMirelConstants.MIRELAPI_OK, JMirelApi.destroyApi(api), "destroyApi");
        Support.equal(JMirelConstants.MIRELAPI_OK, JMirelApi.destroyThreadPool(pool), "destroyThreadPool");
    }
}
