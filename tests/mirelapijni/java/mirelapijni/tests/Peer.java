package mirelapijni.tests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;

/**
 * The C++ test peer (a MirelApi listener on 127.0.0.1) in a process of its
 * own: the lines it reports, the commands it takes, and SIGKILL, SIGSTOP and
 * SIGCONT.
 */
final class Peer implements AutoCloseable {
    private final Process process;
    private final Writer commands;
    private final List<String> lines = new ArrayList<>();
    private final Thread reader;
    final int port;

    Peer() throws Exception {
        process = new ProcessBuilder(System.getProperty("mirel.peer")).redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.US_ASCII);
        reader = new Thread(this::read, "peer-reader");
        reader.setDaemon(true);
        reader.start();
        final String portLine = waitLine("PORT ");
        Support.check(portLine != null, "the peer reports its port");
        port = Integer.parseInt(portLine.substring(5).trim());
    }

    private void read() {
        try (BufferedReader in = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII))) {
            String line;
            while ((line = in.readLine()) != null) {
                synchronized (lines) {
                    lines.add(line);
                    lines.notifyAll();
                }
            }
        } catch (IOException e) {
            // the peer is gone
        }
    }

    /** The reported lines that start with the prefix, in order. */
    List<String> lines(String prefix) {
        synchronized (lines) {
            return lines.stream().filter(l -> l.startsWith(prefix)).collect(Collectors.toList());
        }
    }

    /** The first line starting with the prefix, waiting for it; null on time-out. */
    String waitLine(String prefix) throws InterruptedException {
        return waitLines(prefix, 1) ? lines(prefix).get(0) : null;
    }

    boolean waitLines(String prefix, int count) throws InterruptedException {
        final long deadline = System.currentTimeMillis() + Support.WAIT_MS;
        synchronized (lines) {
            while (lines(prefix).size() < count) {
                final long left = deadline - System.currentTimeMillis();
                if (left <= 0) {
                    return false;
                }
                lines.wait(left);
            }
        }
        return true;
    }

    void command(String line) throws IOException {
        commands.write(line + "\n");
        commands.flush();
    }

    void signal(String name) throws Exception {
        final Process kill = new ProcessBuilder("kill", "-" + name, Long.toString(process.pid())).start();
        Support.equal(0, kill.waitFor(), "kill -" + name);
    }

    /** SIGKILL, and waits until the process is gone. */
    void kill() throws InterruptedException {
        process.destroyForcibly();
        process.waitFor();
    }

    @Override
    public void close() throws Exception {
        if (process.isAlive()) {
            signal("CONT");
            try {
                commands.close();
            } catch (IOException e) {
                // the peer is gone already
            }
            if (!process.waitFor(Support.WAIT_MS, java.util.concurrent.TimeUnit.MILLISECONDS)) {
                kill();
            }
        }
    }
}
