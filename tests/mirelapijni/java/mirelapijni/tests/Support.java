package mirelapijni.tests;

import com.ostra.mirel.api.JMirelApi;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.function.BooleanSupplier;
import java.util.stream.Collectors;

/**
 * What every test program of the bridge shares: the case runner, checks,
 * waits that end as soon as their condition holds, and the folders and
 * programs that ctest names in system properties.
 */
final class Support {
    private Support() {}

    static final long WAIT_MS = 20000;
    // A case that has not ended by then is reported hung (a deadlock, say).
    static final long WATCHDOG_MS = 120000;

    interface Case {
        void run() throws Exception;
    }

    /** Runs the case named by the first argument in this JVM and exits with 0 when it passed. */
    static void run(String[] args, Map<String, Case> cases) {
        final Case chosen = args.length == 1 ? cases.get(args[0]) : null;
        if (chosen == null) {
            System.err.println("usage: <case>, one of " + cases.keySet());
            System.exit(2);
        }
        final Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(WATCHDOG_MS);
            } catch (InterruptedException e) {
                return;
            }
            System.err.println("case " + args[0] + " hung; threads:");
            Thread.getAllStackTraces().forEach((t, stack) -> System.err.println(t + " " + Arrays.toString(stack)));
            Runtime.getRuntime().halt(3);
        }, "watchdog");
        watchdog.setDaemon(true);
        watchdog.start();
        try {
            System.loadLibrary("MirelApiJNI");
            chosen.run();
        } catch (Throwable failure) {
            failure.printStackTrace();
            System.exit(1);
        }
        System.out.println("PASS " + args[0]);
        System.exit(0);
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError(what);
        }
    }

    static void equal(Object expected, Object actual, String what) {
        // Lists compare element by element, byte arrays among them by content.
        final boolean same = expected instanceof List && actual instanceof List
                ? Arrays.deepEquals(((List<?>) expected).toArray(), ((List<?>) actual).toArray())
                : Objects.deepEquals(expected, actual);
        if (!same) {
            throw new AssertionError(what + ": expected " + show(expected) + ", got " + show(actual));
        }
    }

    static String show(Object value) {
        if (value instanceof List) {
            return ((List<?>) value).stream().map(Support::show).collect(Collectors.toList()).toString();
        }
        return value instanceof byte[] ? Arrays.toString((byte[]) value) : String.valueOf(value);
    }

    static boolean waitUntil(BooleanSupplier condition) throws InterruptedException {
        final long deadline = System.currentTimeMillis() + WAIT_MS;
        while (!condition.getAsBoolean()) {
            if (System.currentTimeMillis() > deadline) {
                return false;
            }
            Thread.sleep(2);
        }
        return true;
    }

    /** The folder that holds the messaging library; it is on no library path. */
    static String libraryFolder() {
        return System.getProperty("mirel.lib.dir");
    }

    /** A folder without the library. */
    static String emptyFolder() {
        return System.getProperty("mirel.empty.dir");
    }

    static void useLibraryFolder() {
        JMirelApi.setDllPath(new String[] {libraryFolder()});
    }

    /** The JVM's live threads that are not daemons: main and every attached library thread. */
    static Set<Thread> userThreads() {
        return Thread.getAllStackTraces().keySet().stream().filter(t -> !t.isDaemon() && t.isAlive())
                .collect(Collectors.toSet());
    }
}
