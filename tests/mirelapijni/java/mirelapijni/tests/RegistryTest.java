package mirelapijni.tests;

import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelReply;
import java.util.Map;

/** API ids: from 0, one per created object, never reused; a failed createApi uses none. */
public final class RegistryTest {
    public static void main(String[] args) {
        Support.run(args, Map.of("ids", RegistryTest::ids));
    }

    static void refused(int pool, Object listener, String what) {
        try {
            JMirelApi.createApi(pool, listener);
            throw new AssertionError(what + ": createApi throws");
        } catch (Exception e) {
            equal(Exception.class, e.getClass(), what + ": java.lang.Exception");
            equal("thrown from native code", e.getMessage(), what + ": the exception's text");
        }
    }

    static void ids() throws Exception {
        Support.useLibraryFolder();
        final JMirelReply pool = JMirelApi.createThreadPool(1);
        equal(JMirelConstants.MIRELAPI_OK, pool.reply, "createThreadPool");
        final Recorder listener = new Recorder();
        equal(0, JMirelApi.createApi(pool.value, listener), "the first id");
        equal(1, JMirelApi.createApi(pool.value, listener), "the second id");
        equal(JMirelConstants.MIRELAPI_OK, JMirelApi.destroyApi(0), "destroyApi(0)");
        equal(2, JMirelApi.createApi(pool.value, listener), "the id after destroyApi(0)");
        refused(pool.value + 77, listener, "a pool that does not exist");
        refused(pool.value, null, "a null listener");
        equal(3, JMirelApi.createApi(pool.value, listener), "no id was used by the refusals");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.destroyApi(77), "destroyApi of an id never handed out");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.destroyApi(0), "destroyApi of a destroyed id");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.disconnect(0), "a call on a destroyed id");
        for (int id : new int[] {1, 2, 3}) {
            equal(JMirelConstants.MIRELAPI_OK, JMirelApi.destroyApi(id), "destroyApi(" + id + ")");
        }
        equal(JMirelConstants.MIRELAPI_OK, JMirelApi.destroyThreadPool(pool.value), "destroyThreadPool");
    }
}
