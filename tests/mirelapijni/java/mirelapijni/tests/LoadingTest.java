package mirelapijni.tests;

import static mirelapijni.tests.Support.check;
import static mirelapijni.tests.Support.equal;

import com.ostra.mirel.api.JMirelApi;
import com.ostra.mirel.api.JMirelConstants;
import com.ostra.mirel.api.JMirelReply;
import java.nio.file.Path;
import java.util.Map;

/** Loading the messaging library: each case in a JVM of its own, as the library loads once per process. */
public final class LoadingTest {
    public static void main(String[] args) {
        Support.run(args, Map.of(
                "secondFolder", LoadingTest::secondFolder,
                "beforeSetDllPath", LoadingTest::beforeSetDllPath,
                "relativeFolder", LoadingTest::relativeFolder));
    }

    // Only the second folder holds the library: the first is tried, the second loads.
    static void secondFolder() {
        JMirelApi.setDllPath(new String[] {null, Support.emptyFolder(), Support.libraryFolder()});
        final String version = JMirelApi.getVersion();
        check(version != null, "getVersion gives the version once the library is loaded");
        // version, "(", time, ")", date; each "MirelApi[...] Bus[...]".
        check(version.matches("MirelApi\\[4\\.3\\.3\\.2\\] Bus\\[[^\\]]*\\]\\(MirelApi\\[13:15\\] Bus\\[[^\\]]*\\]\\)"
                + "MirelApi\\[08/03/2013\\] Bus\\[[^\\]]*\\]"), "version(time)date: " + version);
        // Later folders change nothing.
        JMirelApi.setDllPath(new String[] {Support.emptyFolder()});
        equal(version, JMirelApi.getVersion(), "the library stays loaded");
    }

    // Before setDllPath the load fails, and every native fails in its form for the life of the JVM.
    static void beforeSetDllPath() {
        equal(null, JMirelApi.getVersion(), "getVersion before setDllPath");
        Support.useLibraryFolder();
        equal(null, JMirelApi.getVersion(), "getVersion after a failed load");
        final JMirelReply pool = JMirelApi.createThreadPool(1);
        equal(JMirelConstants.MIRELAPI_FAILED, pool.reply, "createThreadPool reply");
        equal(0, pool.value, "createThreadPool value");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.destroyThreadPool(0), "destroyThreadPool");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.setTraceLevel(JMirelConstants.MIRELAPI_TRACE_INFO),
                "setTraceLevel");
        equal(0, JMirelApi.setTraceListener(null), "setTraceListener");
        try {
            JMirelApi.createApi(0, new Recorder());
            throw new AssertionError("createApi throws");
        } catch (Exception e) {
            equal(Exception.class, e.getClass(), "createApi throws java.lang.Exception");
            equal("thrown from native code", e.getMessage(), "the exception's text");
        }
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.connectService(0, "127.0.0.1", 1, 0), "connectService");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.submit(0, 1, "Class", "abc"), "submit");
        final JMirelReply sid = JMirelApi.subscribe(0, "Class", "abc", 0);
        equal(JMirelConstants.MIRELAPI_FAILED, sid.reply, "subscribe reply");
        equal(0, sid.value, "subscribe value");
        equal(JMirelConstants.MIRELAPI_FAILED, JMirelApi.destroyApi(0), "destroyApi");
    }

    // A relative folder is skipped, even one that holds the library.
    static void relativeFolder() {
        final Path here = Path.of("").toAbsolutePath();
        final String relative = here.relativize(Path.of(Support.libraryFolder())).toString();
        check(!relative.startsWith("/") && !relative.isEmpty(), "a relative folder: " + relative);
        JMirelApi.setDllPath(new String[] {relative, "", "."});
        equal(null, JMirelApi.getVersion(), "getVersion with only relative folders");
    }
}
